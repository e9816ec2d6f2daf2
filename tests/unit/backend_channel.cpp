// The line protocol with a real child: replies of every shape, request limits, order, deadlines
// and owed replies.
#include "backend_support.h"

#include <future>

using namespace backendtest;

namespace {

Json reply(const std::string& text) { return Json { { "do", "reply" }, { "text", text } }; }

// A JSON object whose compact text is exactly `size` bytes.
Json requestOfSize(size_t size, const std::string& what = "echo_len")
{
    Json request { { "do", what }, { "pad", "" } };
    size_t base = request.dump().size();
    request["pad"] = std::string(size - base, 'x');
    return request;
}

std::string nested(size_t depth)
{
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}\n";
}

} // namespace

// Each case: the backend's answer to one request, what the caller gets, and what the request after
// it gets (the channel either stays open or is dead).
TEST_F(BackendTest, ReplyShapes)
{
    struct Case {
        const char* name;
        Json request;
        std::optional<Json> reply;
        std::optional<std::string> error;
        bool channelStaysOpen;
    };
    const std::vector<Case> cases = {
        { "empty object", reply("{}\n"), Json::object(), std::nullopt, true },
        { "object with spaces", reply("  { \"a\" : [1, 2] }  \n"), Json { { "a", { 1, 2 } } }, std::nullopt, true },
        { "array", reply("[1,2]\n"), std::nullopt, "backend reply not an object", true },
        { "number", reply("42\n"), std::nullopt, "backend malformed reply", false },
        { "string", reply("\"text\"\n"), std::nullopt, "backend malformed reply", false },
        { "empty line", reply("\n"), std::nullopt, "backend malformed reply", false },
        { "invalid JSON", reply("{bad\n"), std::nullopt, "backend malformed reply", false },
        { "invalid UTF-8", Json { { "do", "reply_hex" }, { "hex", "7b2261223a22ff227d0a" } }, std::nullopt,
            "backend malformed reply", false },
        { "nested 512 deep", reply(nested(512)), Json::parse(nested(512)), std::nullopt, true },
        { "nested 513 deep", reply(nested(513)), std::nullopt, "backend malformed reply", false },
        { "line of 2097152 bytes", Json { { "do", "big" }, { "size", 2097152 } },
            Json { { "a", std::string(2097152 - 8, 'x') } }, std::nullopt, true },
        { "line of 2097153 bytes", Json { { "do", "big" }, { "size", 2097153 } }, std::nullopt,
            "backend timeout or I/O error", false },
        { "reply in pieces", Json { { "do", "pieces" }, { "parts", { "{\"a\"", ":", "1}", "\n" } } },
            Json { { "a", 1 } }, std::nullopt, true },
        { "stdout closed mid-exchange", Json { { "do", "close_stdout" } }, std::nullopt, "backend timeout or I/O error",
            false },
        { "child exits mid-exchange", Json { { "do", "exit" }, { "code", 3 } }, std::nullopt,
            "backend timeout or I/O error", false },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        makeHost();
        ASSERT_TRUE(start());
        auto first = send(testCase.request);
        ASSERT_TRUE(first.done);
        EXPECT_EQ(first.reply, testCase.reply);
        EXPECT_EQ(first.error, testCase.error);
        auto next = send(reply("{\"next\":true}\n"));
        if (testCase.channelStaysOpen) {
            EXPECT_EQ(next.reply, (Json { { "next", true } }));
        } else {
            EXPECT_EQ(next.error, "backend unavailable");
            EXPECT_EQ(received().size(), 1u) << "nothing is written once the channel is dead";
        }
    }
}

TEST_F(BackendTest, TwoRepliesInOneReadAnswerTwoRequestsInTurn)
{
    ASSERT_TRUE(start());
    auto first = send(reply("{\"n\":1}\n{\"n\":2}\n"));
    EXPECT_EQ(first.reply, (Json { { "n", 1 } }));
    auto second = send(Json { { "do", "none" } });
    EXPECT_EQ(second.reply, (Json { { "n", 2 } }));
    auto third = send(reply("{\"n\":3}\n"));
    EXPECT_EQ(third.reply, (Json { { "n", 3 } }));
    EXPECT_EQ(received().size(), 3u);
}

TEST_F(BackendTest, RequestSizeLimit)
{
    ASSERT_TRUE(start());
    auto largest = send(requestOfSize(8192));
    EXPECT_EQ(largest.reply, (Json { { "len", 8192 } })) << "8192 bytes go out as one line";

    auto tooLarge = send(requestOfSize(8193));
    EXPECT_EQ(tooLarge.error, "request too large");
    auto notUtf8 = send(Json { { "do", "echo_len" }, { "pad", std::string("\xff\xfe") } });
    EXPECT_EQ(notUtf8.error, "request too large");

    auto after = send(reply("{\"open\":true}\n"));
    EXPECT_EQ(after.reply, (Json { { "open", true } })) << "a refused request leaves the channel open";
    EXPECT_EQ(received().size(), 2u) << "refused requests never reach the backend";
}

TEST_F(BackendTest, CompletionsArriveOnTheMainThreadAfterTheCallInRequestOrder)
{
    ASSERT_TRUE(start());
    std::vector<int> order;
    bool insideCall = false;
    bool ranInsideCall = false;
    for (int i = 0; i < 8; ++i) {
        insideCall = true;
        host->_ioSend(reply("{\"n\":" + std::to_string(i) + "}\n"),
            [&order, &insideCall, &ranInsideCall](std::optional<Json> answer, std::optional<std::string>) {
                EXPECT_TRUE(onMainThread());
                ranInsideCall = ranInsideCall || insideCall;
                order.push_back(answer ? answer->value("n", -1) : -1);
            });
        insideCall = false;
    }
    ASSERT_TRUE(queue->runUntil([&] { return order.size() == 8; }));
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7 }));
    EXPECT_FALSE(ranInsideCall);
}

// A reply that misses its deadline while the child runs is owed: the next request reads and drops
// it first, then goes out.
TEST_F(BackendTest, LateReplyIsDrainedBeforeTheNextRequest)
{
    host->channelSettings.exchangeDeadline = 0.3;
    ASSERT_TRUE(start());
    auto late = send(Json { { "do", "after_file" }, { "release", dir / "release" }, { "done", dir / "done" },
        { "text", "{\"late\":true}\n" } });
    EXPECT_EQ(late.error, kSlowMessage);

    writeFile(dir / "release", "");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "done"); }));
    auto next = send(reply("{\"next\":true}\n"));
    EXPECT_EQ(next.reply, (Json { { "next", true } }));
    auto after = send(reply("{\"after\":true}\n"));
    EXPECT_EQ(after.reply, (Json { { "after", true } }));
}

// While the owed reply is still missing, the next request is refused without being written; once
// it has come, the request after that is answered.
TEST_F(BackendTest, MissingLateReplyRefusesTheNextRequestUnsent)
{
    host->channelSettings.exchangeDeadline = 0.3;
    ASSERT_TRUE(start());
    auto late = send(Json { { "do", "after_file" }, { "release", dir / "release" }, { "done", dir / "done" },
        { "text", "{\"late\":true}\n" } });
    EXPECT_EQ(late.error, kSlowMessage);

    auto refused = send(reply("{\"refused\":true}\n"));
    EXPECT_EQ(refused.error, kSlowMessage);
    EXPECT_EQ(received().size(), 1u) << "the refused request was not written";

    writeFile(dir / "release", "");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "done"); }));
    auto answered = send(reply("{\"answered\":true}\n"));
    EXPECT_EQ(answered.reply, (Json { { "answered", true } }));
    EXPECT_EQ(received().size(), 2u);
}

// The deadlines the host really uses: a reply 25 s late costs its request 20 s, and the next
// request drains it and is answered.
TEST_F(BackendTest, RealDeadlinesWithAReplyTwentyFiveSecondsLate)
{
    host->channelSettings = ChannelSettings();
    ASSERT_EQ(host->channelSettings.exchangeDeadline, 20.0);
    ASSERT_EQ(host->channelSettings.staleDeadline, 0.25);
    ASSERT_TRUE(start());
    double started = PipeChannel::_monotonicNow();
    auto late = send(
        Json { { "do", "delay" }, { "seconds", 25 }, { "done", dir / "done" }, { "text", "{\"late\":true}\n" } });
    double waited = PipeChannel::_monotonicNow() - started;
    EXPECT_EQ(late.error, kSlowMessage);
    EXPECT_GE(waited, 20.0) << "the request waits out the whole deadline";

    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "done"); }));
    auto next = send(reply("{\"next\":true}\n"));
    EXPECT_EQ(next.reply, (Json { { "next", true } }));
}

// Requests queued while the io queue has one in hand go out together. The first request of a turn
// goes alone, so everything after it waits and is sent as one: each gets its own outcome, in order,
// and an outcome that ends the channel refuses those written after it.
TEST_F(BackendTest, RequestsSentTogetherAreAnsweredInTurn)
{
    struct Case {
        const char* name;
        Json middle; // the third of five requests sent together
        std::optional<Json> reply;
        std::optional<std::string> error;
        bool channelStaysOpen;
    };
    const std::vector<Case> cases = {
        { "object", reply("{\"m\":1}\n"), Json { { "m", 1 } }, std::nullopt, true },
        { "array", reply("[1]\n"), std::nullopt, "backend reply not an object", true },
        { "two replies in one line's place", reply("{\"m\":2}\n{\"extra\":true}\n"), Json { { "m", 2 } }, std::nullopt,
            true },
        { "malformed", reply("42\n"), std::nullopt, "backend malformed reply", false },
        { "stdout closed", Json { { "do", "close_stdout" } }, std::nullopt, "backend timeout or I/O error", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeHost();
        ASSERT_TRUE(start());
        std::vector<std::shared_ptr<Outcome>> outcomes;
        outcomes.push_back(sendAsync(reply("{\"alone\":true}\n")));
        std::vector<Json> together
            = { reply("{\"n\":1}\n"), reply("{\"n\":2}\n"), c.middle, reply("{\"n\":4}\n"), reply("{\"n\":5}\n") };
        for (const auto& request : together)
            outcomes.push_back(sendAsync(request));
        ASSERT_TRUE(queue->runUntil([&] { return outcomes.back()->done; }));
        EXPECT_EQ(outcomes[0]->reply, (Json { { "alone", true } }));
        EXPECT_EQ(outcomes[1]->reply, (Json { { "n", 1 } }));
        EXPECT_EQ(outcomes[2]->reply, (Json { { "n", 2 } }));
        EXPECT_EQ(outcomes[3]->reply, c.reply);
        EXPECT_EQ(outcomes[3]->error, c.error);
        if (c.name == std::string("two replies in one line's place")) {
            // The extra line answers the next request, as it would one at a time.
            EXPECT_EQ(outcomes[4]->reply, (Json { { "extra", true } }));
            EXPECT_EQ(outcomes[5]->reply, (Json { { "n", 4 } }));
        } else if (c.channelStaysOpen) {
            EXPECT_EQ(outcomes[4]->reply, (Json { { "n", 4 } }));
            EXPECT_EQ(outcomes[5]->reply, (Json { { "n", 5 } }));
        } else {
            EXPECT_EQ(outcomes[4]->error, "backend unavailable");
            EXPECT_EQ(outcomes[5]->error, "backend unavailable");
        }
        if (c.channelStaysOpen)
            EXPECT_TRUE(send(reply("{\"after\":true}\n")).reply.has_value());
        else
            EXPECT_EQ(send(reply("{\"after\":true}\n")).error, "backend unavailable");
    }
}

// A reply that misses its deadline among requests sent together leaves its own and the later ones'
// replies owed; the next request drops them all first and is then answered.
TEST_F(BackendTest, LateReplyAmongRequestsSentTogetherOwesTheRest)
{
    host->channelSettings.exchangeDeadline = 1.0 * kBuildSlowdown;
    ASSERT_TRUE(start());
    auto alone = sendAsync(reply("{\"alone\":true}\n"));
    auto before = sendAsync(reply("{\"before\":true}\n"));
    auto late = sendAsync(Json { { "do", "after_file" }, { "release", dir / "release" }, { "done", dir / "done" },
        { "text", "{\"late\":true}\n" } });
    auto behind = sendAsync(reply("{\"behind\":true}\n"));
    ASSERT_TRUE(queue->runUntil([&] { return behind->done; }));
    EXPECT_EQ(alone->reply, (Json { { "alone", true } }));
    EXPECT_EQ(before->reply, (Json { { "before", true } }));
    EXPECT_EQ(late->error, kSlowMessage);
    EXPECT_EQ(behind->error, kSlowMessage);

    writeFile(dir / "release", "");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "done"); }));
    auto next = send(reply("{\"next\":true}\n"));
    EXPECT_EQ(next.reply, (Json { { "next", true } })) << "both owed replies were dropped first";
    EXPECT_EQ(send(reply("{\"after\":true}\n")).reply, (Json { { "after", true } }));
}

// Requests sent together that are more than the request pipe holds, each answered by a large reply:
// the child blocks writing its replies until the host reads them, so the host must not be stuck
// writing the rest meanwhile.
TEST_F(BackendTest, ManyLargeRequestsWithLargeRepliesGoTogetherWithoutDeadlock)
{
    host->channelSettings.exchangeDeadline = 5.0 * kBuildSlowdown;
    ASSERT_TRUE(start());
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 24; ++i) {
        Json request = requestOfSize(8000, "big");
        request["size"] = 300000 + i;
        outcomes.push_back(sendAsync(request));
    }
    ASSERT_TRUE(queue->runUntil([&] { return outcomes.back()->done; }));
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(outcomes[i]->reply.has_value()) << outcomes[i]->error.value_or("");
        EXPECT_EQ(outcomes[i]->reply->at("a").get_ref<const std::string&>().size(), 300000u + i - 8);
    }
}

// A lone request on an open line is exchanged from the main thread, so it is answered while the io
// queue is held. One too large for the pipe to take whole goes by the io queue, and a lone request
// after it waits its turn rather than overtaking it.
TEST_F(BackendTest, ALoneRequestGoesFromTheMainThreadAndNeverOvertakesOneOnTheIoQueue)
{
    ASSERT_TRUE(start());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    host->ioQueue->post([released] { released.wait(); });
    // Let go of the io queue however the test ends, so that the host can end.
    std::shared_ptr<void> letGo(nullptr, [&release](void*) {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    });

    auto lone = send(reply("{\"lone\":true}\n"));
    EXPECT_EQ(lone.reply, (Json { { "lone", true } })) << "answered with the io queue held";

    auto large = sendAsync(requestOfSize(5000));
    auto after = sendAsync(reply("{\"after\":true}\n"));
    EXPECT_FALSE(queue->runUntil([&] { return after->done; }, std::chrono::milliseconds(300)))
        << "the request behind the large one did not go ahead of it";
    EXPECT_EQ(received().size(), 1u);

    release.set_value();
    ASSERT_TRUE(queue->runUntil([&] { return after->done; }));
    EXPECT_EQ(large->reply, (Json { { "len", 5000 } }));
    EXPECT_EQ(after->reply, (Json { { "after", true } }));
    auto got = received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(Json::parse(got[1]).value("do", ""), "echo_len");
    EXPECT_EQ(Json::parse(got[2]).value("do", ""), "reply");
}
