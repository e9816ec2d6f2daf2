// Admission of page messages: which messages are ignored, refused, counted as repeats, answered
// from the ledger or forwarded, with the exact replies and log lines.
#include "bridge_support.h"
#include "ledger_support.h"

namespace {

using AdmissionTest = BridgeHostTest;

const Json kEmpty = Json::object();
const Json kInvalidId = { { "ok", false }, { "error", "request id missing or invalid; not executed" } };

Json refusal(const std::string& error, const std::string& rid)
{
    return Json { { "ok", false }, { "error", error }, { "request_id", rid } };
}

std::string withToken(const Json& request) { return Json { { "token", kTestToken }, { "request", request } }.dump(); }

struct MessageCase {
    const char* name;
    std::string body;
    bool fromMainFrame;
    std::vector<Json> replies;
    const char* logLine; // expected in host.log, or null for no log line at all
    bool forwarded;
};

TEST_F(AdmissionTest, RefusalsAndForwardingFollowTheOrderOfTests)
{
    const std::string id8 = "abcdEF12";
    const std::string id64(64, 'x');
    const Json render = { { "id", id8 }, { "action", "render" }, { "payload", kEmpty } };
    const std::vector<MessageCase> cases = {
        { "from a subframe", withToken(render), false, {}, "refused: bridge message from a non-main frame", false },
        { "subframe with garbage", "not json", false, {}, "refused: bridge message from a non-main frame", false },
        { "not JSON", "{\"token\":", true, {}, nullptr, false },
        { "an array", Json::array({ kTestToken, render }).dump(), true, {}, nullptr, false },
        { "a string", "\"hello\"", true, {}, nullptr, false },
        { "null", "null", true, {}, nullptr, false },
        { "three members", Json { { "token", kTestToken }, { "request", render }, { "x", 1 } }.dump(), true, {},
            nullptr, false },
        { "one member", Json { { "token", kTestToken } }.dump(), true, {}, nullptr, false },
        { "two members without token", Json { { "tokn", kTestToken }, { "request", render } }.dump(), true, {},
            "refused: bridge token mismatch", false },
        { "wrong token", Json { { "token", kTestToken + "0" }, { "request", render } }.dump(), true, {},
            "refused: bridge token mismatch", false },
        { "numeric token", Json { { "token", 7 }, { "request", render } }.dump(), true, {},
            "refused: bridge token mismatch", false },
        { "token as a one-element array",
            Json { { "token", Json::array({ kTestToken }) }, { "request", render } }.dump(), true, {},
            "refused: bridge token mismatch", false },
        { "request not an object", Json { { "token", kTestToken }, { "request", "render" } }.dump(), true, {}, nullptr,
            false },
        { "request missing", Json { { "token", kTestToken }, { "other", render } }.dump(), true, {}, nullptr, false },
        { "id missing", withToken({ { "action", "render" }, { "payload", kEmpty } }), true, { kInvalidId }, nullptr,
            false },
        { "id of 7", withToken({ { "id", "abcdefg" }, { "payload", kEmpty } }), true, { kInvalidId }, nullptr, false },
        { "id of 65", withToken({ { "id", std::string(65, 'a') }, { "payload", kEmpty } }), true, { kInvalidId },
            nullptr, false },
        { "id with _", withToken({ { "id", "abcd_efgh" }, { "payload", kEmpty } }), true, { kInvalidId }, nullptr,
            false },
        { "id with .", withToken({ { "id", "abcd.efgh" }, { "payload", kEmpty } }), true, { kInvalidId }, nullptr,
            false },
        { "id with space", withToken({ { "id", "abcd efgh" }, { "payload", kEmpty } }), true, { kInvalidId }, nullptr,
            false },
        { "id non-ASCII",
            withToken({ { "id",
                            "abcd\xC3\xA9"
                            "fgh" },
                { "payload", kEmpty } }),
            true, { kInvalidId }, nullptr, false },
        { "numeric id", withToken({ { "id", 12345678 }, { "payload", kEmpty } }), true, { kInvalidId }, nullptr,
            false },
        { "id of 8", withToken({ { "id", id8 }, { "action", "render" }, { "payload", kEmpty } }), true, {}, nullptr,
            true },
        { "id of 64", withToken({ { "id", id64 }, { "action", "render" }, { "payload", kEmpty } }), true, {}, nullptr,
            true },
        { "payload missing", withToken({ { "id", id8 }, { "action", "render" } }), true,
            { refusal("request payload missing", id8) }, nullptr, false },
        { "payload null", withToken({ { "id", id8 }, { "action", "render" }, { "payload", nullptr } }), true,
            { refusal("request payload missing", id8) }, nullptr, false },
        { "payload an array", withToken({ { "id", id8 }, { "action", "render" }, { "payload", Json::array() } }), true,
            { refusal("request payload missing", id8) }, nullptr, false },
        { "state without payload", withToken({ { "id", id8 }, { "action", "state" } }), true,
            { refusal("request payload missing", id8) }, nullptr, false },
        { "state with null payload", withToken({ { "id", id8 }, { "action", "state" }, { "payload", nullptr } }), true,
            { refusal("request payload missing", id8) }, nullptr, false },
        { "state with array payload",
            withToken({ { "id", id8 }, { "action", "state" }, { "payload", Json::array({ 1 }) } }), true,
            { refusal("request payload missing", id8) }, nullptr, false },
        { "chooser with a payload member",
            withToken({ { "id", id8 }, { "action", "choose_output" }, { "payload", { { "x", 1 } } } }), true,
            { refusal("Payload not allowed", id8) }, nullptr, false },
        { "run chooser with a payload member",
            withToken({ { "id", id8 }, { "action", "choose_run" }, { "payload", { { "run_dir", "/" } } } }), true,
            { refusal("Payload not allowed", id8) }, nullptr, false },
    };

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TearDown();
        web.scripts.clear();
        backend = std::make_shared<ScriptedChannel>();
        SetUp();
        std::filesystem::remove(*gLogPath);
        host->didReceiveScriptMessage(testCase.body, testCase.fromMainFrame);
        EXPECT_EQ(replies(), testCase.replies);
        EXPECT_EQ(host->pendingCount, testCase.forwarded ? 1u : 0u);
        EXPECT_EQ(host->ledger.size(), testCase.forwarded ? 1u : 0u);
        EXPECT_TRUE(host->ledger.completionOrder().empty());
        std::string log = logText();
        if (testCase.logLine)
            EXPECT_NE(log.find(std::string(" ") + testCase.logLine + "\n"), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
        // The token is never written to the log.
        EXPECT_EQ(log.find(kTestToken.substr(0, 36)), std::string::npos);
        settle();
        // A forwarded request reaches the backend once, as a renderer request without its id.
        std::vector<Json> expected;
        if (testCase.forwarded) {
            Json request = Json::parse(testCase.body).at("request");
            request.erase("id");
            expected.push_back(Json { { "kind", "renderer" }, { "request", request } });
        }
        EXPECT_EQ(backend->requests(), expected);
    }
}

TEST_F(AdmissionTest, ClosingIgnoresEverything)
{
    host->closing = true;
    host->didReceiveScriptMessage(withToken({ { "id", "abcdefgh" }, { "payload", kEmpty } }), false);
    host->didReceiveScriptMessage("[]", true);
    host->didReceiveScriptMessage(withToken({ { "id", "abc" }, { "payload", kEmpty } }), true);
    host->didReceiveScriptMessage(withToken({ { "id", "abcdefgh" }, { "payload", kEmpty } }), true);
    EXPECT_TRUE(web.scripts.empty());
    EXPECT_EQ(host->pendingCount, 0u);
    EXPECT_TRUE(host->ledger.empty());
    EXPECT_EQ(logText(), "");
}

TEST_F(AdmissionTest, HostWithoutTokenRefusesEveryMessage)
{
    host->token.reset();
    host->didReceiveScriptMessage(Json { { "token", "" }, { "request", kEmpty } }.dump(), true);
    EXPECT_NE(logText().find("refused: bridge token mismatch"), std::string::npos);
    EXPECT_TRUE(web.scripts.empty());
}

TEST_F(AdmissionTest, QueueFullRefusesNewRequestsButCountsRepeats)
{
    post({ { "id", "pending-1" }, { "action", "render" }, { "payload", kEmpty } });
    host->pendingCount = 32;

    post({ { "id", "newcomer" }, { "action", "render" }, { "payload", kEmpty } });
    post({ { "id", "state-id" }, { "action", "state" }, { "payload", kEmpty } });
    post({ { "id", "pending-1" }, { "action", "render" }, { "payload", kEmpty } });
    EXPECT_EQ(replies(),
        (std::vector<Json> { refusal("request queue full", "newcomer"), refusal("request queue full", "state-id") }));
    EXPECT_FALSE(host->ledger.contains("newcomer"));
    EXPECT_EQ(entryOf(host->ledger, "pending-1"), LedgerEntry::pending(1));
    EXPECT_EQ(host->pendingCount, 32u);

    // Below the limit again, the same id is judged afresh and admitted.
    host->pendingCount = 31;
    post({ { "id", "newcomer" }, { "action", "render" }, { "payload", kEmpty } });
    EXPECT_EQ(host->pendingCount, 32u);
    EXPECT_EQ(stateOf(host->ledger, "newcomer"), LedgerEntry::State::Pending);
    host->pendingCount = 2;
    settle();
}

TEST_F(AdmissionTest, ChooserRefusalsLeaveTheIdFree)
{
    post({ { "id", "chooser-1" }, { "action", "choose_output" }, { "payload", { { "a", 1 } } } });
    host->chooserOpen = true;
    post({ { "id", "chooser-2" }, { "action", "choose_run" }, { "payload", kEmpty } });
    EXPECT_EQ(replies(),
        (std::vector<Json> {
            refusal("Payload not allowed", "chooser-1"), refusal("A folder dialog is already open", "chooser-2") }));
    EXPECT_TRUE(host->ledger.empty());
    EXPECT_TRUE(host->ledger.completionOrder().empty());

    // A chooser request is recorded as pending and does not count as in flight, even when full.
    host->chooserOpen = false;
    host->pendingCount = 32;
    web.scripts.clear();
    post({ { "id", "chooser-1" }, { "action", "choose_output" }, { "payload", kEmpty } });
    EXPECT_EQ(entryOf(host->ledger, "chooser-1"), LedgerEntry::pending(0));
    EXPECT_EQ(host->pendingCount, 32u);
    EXPECT_TRUE(web.scripts.empty());
    host->pendingCount = 0;
}

// A double click posts two chooser requests in one tick; the user cancels the dialog and the page at
// once asks again. The new request gets a dialog of its own, and only that dialog can answer it: an
// answer from the cancelled one, however late or repeated, is dropped.
TEST_F(AdmissionTest, ChooserAskedAgainAfterARefusalAndACancelGetsItsOwnDialog)
{
    post({ { "id", "chooser-first" }, { "action", "choose_output" }, { "payload", kEmpty } });
    post({ { "id", "chooser-second" }, { "action", "choose_run" }, { "payload", kEmpty } });
    ASSERT_EQ(desktop.folderRequests.size(), 1u);
    auto cancelled = desktop.folderRequests[0].done;
    cancelled(std::nullopt);
    post({ { "id", "chooser-third" }, { "action", "choose_run" }, { "payload", kEmpty } });
    EXPECT_EQ(replies(),
        (std::vector<Json> { refusal("A folder dialog is already open", "chooser-second"),
            refusal("Folder choice cancelled", "chooser-first") }));
    ASSERT_EQ(desktop.folderRequests.size(), 2u);
    EXPECT_EQ(desktop.folderRequests[1].message, "Choose a saved run folder to resume or retry.");
    EXPECT_TRUE(host->chooserOpen);

    web.scripts.clear();
    cancelled(std::nullopt);
    EXPECT_TRUE(web.scripts.empty());
    EXPECT_TRUE(host->chooserOpen);
    post({ { "id", "chooser-fourth" }, { "action", "choose_output" }, { "payload", kEmpty } });
    EXPECT_EQ(replies(), (std::vector<Json> { refusal("A folder dialog is already open", "chooser-fourth") }));
    EXPECT_EQ(desktop.folderRequests.size(), 2u);

    web.scripts.clear();
    desktop.folderRequests[1].done(std::nullopt);
    EXPECT_EQ(replies(), (std::vector<Json> { refusal("Folder choice cancelled", "chooser-third") }));
    EXPECT_FALSE(host->chooserOpen);
    EXPECT_EQ(stateOf(host->ledger, "chooser-third"), LedgerEntry::State::Done);
}

TEST_F(AdmissionTest, RepeatsOfAPendingRequestAreAnsweredWhenItCompletes)
{
    const Json request = { { "id", "repeat-me" }, { "action", "render" }, { "payload", kEmpty } };
    post(request);
    // Only the id matters for a repeat: its action and payload are not looked at.
    post({ { "id", "repeat-me" }, { "action", "choose_output" }, { "payload", { { "x", 1 } } } });
    post({ { "id", "repeat-me" }, { "payload", kEmpty } });
    post(request);
    EXPECT_EQ(host->pendingCount, 1u);
    EXPECT_EQ(entryOf(host->ledger, "repeat-me"), LedgerEntry::pending(3));
    EXPECT_TRUE(web.scripts.empty());

    settle();
    EXPECT_EQ(backend->requests().size(), 1u) << "the work ran once";
    auto received = replies();
    ASSERT_EQ(received.size(), 4u);
    Json plain = received[0];
    EXPECT_EQ(plain, (Json { { "ok", true }, { "request_id", "repeat-me" } }));
    Json duplicate = plain;
    duplicate["duplicate"] = true;
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(received[i], duplicate);
    EXPECT_EQ(entryOf(host->ledger, "repeat-me"), LedgerEntry::done(plain));

    // A repeat of the finished request is answered from the ledger and runs nothing.
    web.scripts.clear();
    post(request);
    EXPECT_EQ(host->pendingCount, 0u);
    EXPECT_EQ(replies(), std::vector<Json> { duplicate });
    queue->drain();
    EXPECT_EQ(backend->requests().size(), 1u);
}

TEST_F(AdmissionTest, StateRequestsAreNeverRecorded)
{
    host->ledger.recordDone("state-id", Json { { "ok", true } });
    post({ { "id", "state-id" }, { "action", "state" }, { "payload", kEmpty } });
    post({ { "id", "state-id" }, { "action", "state" }, { "payload", kEmpty } });
    EXPECT_EQ(host->pendingCount, 2u);
    settle();
    auto received = replies();
    ASSERT_EQ(received.size(), 2u);
    for (const auto& reply : received) {
        EXPECT_EQ(reply.at("request_id"), "state-id");
        EXPECT_FALSE(reply.contains("duplicate"));
    }
    EXPECT_EQ(entryOf(host->ledger, "state-id"), LedgerEntry::done(Json { { "ok", true } }));
    EXPECT_EQ(host->ledger.completionOrder().size(), 1u);
}

TEST_F(AdmissionTest, LateAnswersWhileClosingAreDroppedButCounted)
{
    post({ { "id", "late-one" }, { "action", "render" }, { "payload", kEmpty } });
    post({ { "id", "late-two" }, { "action", "state" }, { "payload", kEmpty } });
    EXPECT_EQ(host->pendingCount, 2u);
    host->closing = true;
    settle();
    EXPECT_EQ(host->pendingCount, 0u);
    EXPECT_TRUE(web.scripts.empty());
    EXPECT_EQ(stateOf(host->ledger, "late-one"), LedgerEntry::State::Pending);
}

TEST_F(AdmissionTest, CompletionAfterTheHostIsGoneDoesNothing)
{
    post({ { "id", "orphaned" }, { "action", "render" }, { "payload", kEmpty } });
    auto io = host->ioQueue;
    host.reset();
    // The io queue is FIFO: once a marker behind the forwarded request is back, all it posted is queued.
    bool markerBack = false;
    io->post([this, &markerBack] { queue->post([&markerBack] { markerBack = true; }); });
    ASSERT_TRUE(queue->runUntil([&] { return markerBack; })) << "waiting for the io queue to pass the request";
    queue->drain();
    EXPECT_TRUE(web.scripts.empty());
}

} // namespace
