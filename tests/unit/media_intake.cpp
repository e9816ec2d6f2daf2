// Media request intake: the URL tests, the resolve request, the backend's answer and the refusal.
#include "media_support.h"

using namespace mediatest;
using nlohmann::json;

namespace {

// Drives the media handler from the incoming URL to the backend's verdict, with the test itself in
// the backend's place. A request either is refused inside start() or leaves a resolve request in
// `sent`, which answer() later completes; the fake task records what the handler sends back. The
// checks tie together the status, the handler's `active` map and the host log: a refused request
// gets one head and one finish, leaves the map and adds one log line. The last tests call the URL
// splitter and the digit check directly.
const HeaderList kRefusalHeaders = { { "Cache-Control", "no-store" }, { "Content-Length", "0" } };

TEST_F(MediaTest, UrlsOfTheWrongFormAreRefusedWithoutAskingTheBackend)
{
    // The accepted form is the exact scheme, then a host of "p" and 24 lower-case hex digits, with
    // no path, query or fragment. Each entry breaks one of these rules, or more.
    const std::vector<std::string> refused = {
        "quarnmedia://p0123456789ABCDEF01234567", // upper-case hex digits
        "quarnmedia://p0123456789abcdef0123456A", // one upper-case digit
        "quarnmedia://p0123456789abcdef0123456", // 23 digits
        "quarnmedia://p0123456789abcdef012345678", // 25 digits
        "quarnmedia://q0123456789abcdef01234567", // first letter not "p"
        "quarnmedia://p0123456789abcdeg01234567", // not hexadecimal
        kUrl + "/", // a lone "/" is a path
        kUrl + "/x",
        kUrl + "?", // a bare "?" is a query
        kUrl + "?a=1",
        kUrl + "#", // a bare "#" is a fragment
        kUrl + "#t=1",
        kUrl + "?#",
        "QUARNMEDIA://" + kId, // the scheme is compared exactly
        "http://" + kId,
        "quarnmedia:" + kId, // no host part
        "quarnmedia://",
        "",
        kId,
    };
    for (auto& url : refused) {
        SCOPED_TRACE(url);
        auto task = start(url);
        EXPECT_EQ(task->status, 403);
        EXPECT_EQ(task->headers, kRefusalHeaders);
        EXPECT_EQ(task->finished, 1);
        // Two calls are the head and the finish, so a refusal carries no body call and no failure.
        EXPECT_EQ(task->calls, 2);
        EXPECT_TRUE(handler->active.empty());
    }
    EXPECT_TRUE(sent.empty());
    auto lines = logLines();
    EXPECT_EQ(lines.size(), refused.size());
    for (auto& line : lines)
        EXPECT_EQ(line, "media request refused (status 403)");
}

// The id is taken from the host alone: user name, password and port are dropped, even an empty
// port after a lone ":".
TEST_F(MediaTest, WellFormedUrlsAskTheBackendOnceWithTheIdUnchanged)
{
    const std::vector<std::string> accepted = {
        kUrl,
        "quarnmedia://user@" + kId, // user name and port are not looked at
        "quarnmedia://user:secret@" + kId + ":8080",
        "quarnmedia://" + kId + ":",
    };
    for (auto& url : accepted) {
        SCOPED_TRACE(url);
        // The earlier requests are never answered, so their entries are dropped here to make
        // sent[0] belong to this URL.
        sent.clear();
        auto task = start(url);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].request, json({ { "kind", "media_resolve" }, { "payload", { { "id", kId } } } }));
        // Nothing may reach the task before the backend has answered; until then the request only
        // sits in `active`, keyed by the task's raw pointer.
        EXPECT_EQ(task->calls, 0);
        EXPECT_EQ(handler->active.count(task.get()), 1u);
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(MediaTest, HostGoneAtStartGives404AndNoResolveRequest)
{
    std::weak_ptr<QuarnHost> weakHost = host;
    host.reset();
    // Expiry here proves that the handler holds no owning reference to the host; otherwise the
    // test would not reach the 404 path.
    ASSERT_TRUE(weakHost.expired());
    auto task = start();
    EXPECT_EQ(task->status, 404);
    EXPECT_EQ(task->headers, kRefusalHeaders);
    EXPECT_EQ(task->finished, 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(handler->active.empty());
    EXPECT_EQ(logLines(), std::vector<std::string> { "media request refused (status 404)" });
}

// A reply is good only if "ok" is true or a non-zero number and "path" is text. Any other outcome
// is a 403, unless the error text contains "unknown or expired" in exactly that case, which makes
// it a 404 whether it came in the reply or from the channel.
TEST_F(MediaTest, BackendAnswersThatAreNotGoodAreRefusedWith404OnlyForUnknownOrExpired)
{
    std::string file = out + "/clip.mov";
    writeFile(file, "0123456789");
    // `reply` and `error` are the two arguments of the completion; a channel failure has no reply,
    // and both may be absent.
    struct Case {
        const char* name;
        std::optional<json> reply;
        std::optional<std::string> error;
        int status;
    };
    const std::vector<Case> cases = {
        { "ok without path", json { { "ok", true } }, {}, 403 },
        { "path not text", json { { "ok", true }, { "path", 12 } }, {}, 403 },
        { "unknown id", json { { "ok", false }, { "error", "media id unknown or expired" } }, {}, 404 },
        { "substring is case-sensitive", json { { "ok", false }, { "error", "Unknown Or Expired" } }, {}, 403 },
        { "other error", json { { "ok", false }, { "error", "no such clip" } }, {}, 403 },
        { "no error member", json { { "ok", false } }, {}, 403 },
        { "error not text", json { { "ok", false }, { "error", 7 } }, {}, 403 },
        { "ok missing but path", json { { "path", file } }, {}, 403 },
        { "ok zero", json { { "ok", 0 }, { "path", file } }, {}, 403 },
        { "ok null", json { { "ok", nullptr }, { "path", file } }, {}, 403 },
        { "ok a list", json { { "ok", json::array({ 1 }) }, { "path", file } }, {}, 403 },
        { "ok a text", json { { "ok", "true" }, { "path", file } }, {}, 403 },
        { "channel failure", std::nullopt, std::string("backend unavailable"), 403 },
        { "channel failure naming unknown", std::nullopt, std::string("x unknown or expired"), 404 },
        { "no reply and no error", std::nullopt, std::nullopt, 403 },
        { "ok true", json { { "ok", true }, { "path", file } }, {}, 200 },
        { "ok a non-zero number", json { { "ok", 2 }, { "path", file } }, {}, 200 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log gathers lines over the whole test, so it is removed to let each case see only
        // its own.
        std::filesystem::remove(root + "/host.log");
        auto task = start();
        answer(c.reply, c.error);
        // A served case ends only after its reads have run on the read queue and been delivered on
        // the main queue, so the main queue has to be run here.
        ASSERT_TRUE(mainQueue->runUntil([&] { return task->ended(); }));
        EXPECT_EQ(task->status, c.status);
        EXPECT_TRUE(handler->active.empty());
        if (c.status == 200) {
            EXPECT_EQ(std::string(task->body.begin(), task->body.end()), "0123456789");
            EXPECT_TRUE(logLines().empty());
        } else {
            EXPECT_EQ(task->headers, kRefusalHeaders);
            EXPECT_TRUE(task->body.empty());
            EXPECT_EQ(logLines(),
                std::vector<std::string> { "media request refused (status " + std::to_string(c.status) + ")" });
        }
    }
}

TEST_F(MediaTest, StopWhileTheBackendAnswersSendsNothingAndLogsNothing)
{
    writeFile(out + "/clip.mov", "abc");
    // Order matters: answer() completes the oldest request first, so the bad reply goes to this
    // task and the good one to the next.
    auto refusedLater = start();
    auto servedLater = start();
    handler->stopURLSchemeTask(refusedLater.get());
    handler->stopURLSchemeTask(servedLater.get());
    EXPECT_TRUE(handler->active.empty());

    answer(json { { "ok", false }, { "error", "unknown or expired" } });
    answer(resolvedTo(out + "/clip.mov"));
    // Reads are flushed before the main queue is drained, so a read started by mistake would have
    // delivered its data before the counts are checked.
    flushReads();
    mainQueue->drain();
    EXPECT_EQ(refusedLater->calls, 0);
    EXPECT_EQ(servedLater->calls, 0);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(MediaTest, ASecondRefusalOfTheSameRecordDoesNothing)
{
    auto task = start();
    // The record is held by the test because the refusal takes it out of `active`.
    auto record = handler->active.at(task.get());
    handler->_refuse(record, 403);
    EXPECT_TRUE(record->stopped);
    EXPECT_TRUE(handler->active.empty());
    handler->_refuse(record, 404);
    // The count stays at the head and finish of the first refusal, and the status stays 403: the
    // `stopped` flag set by the first call makes the second one return without effect.
    EXPECT_EQ(task->calls, 2);
    EXPECT_EQ(task->status, 403);
    EXPECT_EQ(logLines().size(), 1u);

    // The backend's late answer finds the request ended too.
    answer(json { { "ok", false } });
    EXPECT_EQ(task->calls, 2);
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(MediaTest, AHandlerThatIsGoneIgnoresTheBackendsAnswer)
{
    auto task = start();
    // The completion waiting in `sent` outlives the handler here, so it must neither keep the
    // handler alive nor use it once it is gone.
    handler.reset();
    answer(json { { "ok", false } });
    EXPECT_EQ(task->calls, 0);
    EXPECT_TRUE(logLines().empty());
}

TEST(MediaUrl, SplitKeepsEmptyQueryAndFragmentPresent)
{
    // User info and port vanish from the host, while the trailing "?#" yields a query and a
    // fragment that are present but empty. That difference from an absent one is what lets intake
    // refuse a bare "?" or "#".
    auto parts = splitMediaURL("quarnmedia://u:pw@host:1/p/q?#");
    EXPECT_EQ(parts.scheme, "quarnmedia");
    EXPECT_EQ(parts.host, "host");
    EXPECT_EQ(parts.path, "/p/q");
    EXPECT_EQ(parts.query, "");
    EXPECT_EQ(parts.fragment, "");
    auto bare = splitMediaURL("quarnmedia://host");
    EXPECT_EQ(bare.host, "host");
    EXPECT_EQ(bare.path, "");
    EXPECT_FALSE(bare.query);
    EXPECT_FALSE(bare.fragment);
    // Without "//" there is no host at all and the rest counts as path, so such a URL cannot pass
    // as an id.
    auto noAuthority = splitMediaURL("quarnmedia:host");
    EXPECT_FALSE(noAuthority.host);
    EXPECT_EQ(noAuthority.path, "host");
}

// The second argument is the greatest number of digits. Leading zeros count towards it, so 19
// zeros fail although their value is 0, and 18 nines still fit a 64-bit integer.
TEST(MediaDigits, LengthAndCharacters)
{
    EXPECT_TRUE(mediaDigitsOK("0", 18));
    EXPECT_TRUE(mediaDigitsOK(std::string(18, '9'), 18));
    EXPECT_FALSE(mediaDigitsOK(std::string(19, '0'), 18));
    EXPECT_FALSE(mediaDigitsOK("", 18));
    EXPECT_FALSE(mediaDigitsOK("1 ", 18));
    EXPECT_FALSE(mediaDigitsOK("+1", 18));
}

} // namespace
