// Forwarded requests with a real Python backend on the real channel: what the backend receives,
// and what the page gets back once open_path and request_id have been handled.
#include "bridge_support.h"
#include "ledger_support.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Swaps the scripted channel of the base fixture for a running Python process, so a request posted
// here goes out through the host's channel and its reply comes back through the main queue, which
// the tests drive with settle().
class ForwardingTest : public BridgeHostTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it creates the host that the lines below configure.
        // _startBackend comes last because the interpreter, script paths and data folder have to
        // be in place when the process starts.
        BridgeHostTest::SetUp();
        // Resolving the scratch folder once keeps later comparisons exact: the host works with
        // canonical paths, and a temporary folder reached through a link would otherwise differ
        // from them in text.
        root = *QuarnHost::_realpath(tree.path());
        host->pythonPath = TEST_PYTHON;
        host->supervisorPath = std::string(TEST_SOURCE_DIR) + "/unit/bridge_backend.py";
        host->backendPath = host->supervisorPath;
        host->dataDir = root;
        ASSERT_TRUE(host->_startBackend({}, root + "/backend.log"));
    }

    // Sends one request and returns the replies the page got for it.
    std::vector<Json> roundTrip(const Json& request)
    {
        // Clearing first limits the result to this request, since replies() parses every script
        // captured so far. If settle() fails its assertion, only settle() returns early, so the
        // caller still compares whatever has arrived.
        web.scripts.clear();
        post(request);
        settle();
        return replies();
    }

    ScratchDir tree;
    std::string root;
};

TEST_F(ForwardingTest, TheBackendReceivesTheRequestWithoutItsId)
{
    Json request = { { "id", "forward-1" }, { "action", "render" }, { "payload", { { "clip", "A001" } } },
        { "extra", Json::array({ 1, nullptr, "two" }) } };
    // The expected echo is the request with only "id" taken out. The unknown member "extra",
    // including its null element, has to come through unchanged.
    Json inner = request;
    inner.erase("id");
    EXPECT_EQ(roundTrip(request),
        (std::vector<Json> { { { "ok", true }, { "received", { { "kind", "renderer" }, { "request", inner } } },
            { "request_id", "forward-1" } } }));

    // Without "action" nothing is added, and the request is tracked.
    Json bare = { { "id", "forward-2" }, { "payload", Json::object() } };
    EXPECT_EQ(roundTrip(bare),
        (std::vector<Json> { { { "ok", true },
            { "received", { { "kind", "renderer" }, { "request", { { "payload", Json::object() } } } } },
            { "request_id", "forward-2" } } }));
    EXPECT_EQ(stateOf(host->ledger, "forward-2"), LedgerEntry::State::Done);
}

TEST_F(ForwardingTest, OpenPathIsHandledAndTheBackendsRequestIdReplaced)
{
    fs::create_directories(root + "/output/clips");
    std::ofstream(root + "/output/clips/a.mov") << "x";
    host->grantedOutput = root + "/output";
    host->grantedOutputIdentity = folderIdentity(host->grantedOutput);
    // This run root does not exist. Items in the output folder must still open, so one unusable
    // grant may not block the other.
    host->grantedRun = root + "/runs-missing";
    host->grantedRunIdentity = folderIdentity(host->grantedRun);

    int sequence = 0;
    // Wraps a reply in the payload so that the backend script sends it back. Each call takes a new
    // id (open-request-1, open-request-2 and so on), because the ledger would answer a repeated id
    // without asking the backend.
    auto backendSays = [&sequence](const Json& reply) {
        return Json { { "id", "open-request-" + std::to_string(++sequence) }, { "action", "reveal" },
            { "payload", { { "reply", reply } } } };
    };

    // Two members may not reach the page as sent: "open_path" is consumed by the host, and
    // "backend-own" gives way to the page's id, open-request-1. The "note" shows that other
    // members survive.
    Json opened = { { "ok", true }, { "open_path", root + "/output/clips/a.mov" }, { "request_id", "backend-own" },
        { "note", "shown" } };
    auto request = backendSays(opened);
    EXPECT_EQ(roundTrip(request),
        (std::vector<Json> { { { "ok", true }, { "note", "shown" }, { "request_id", request["id"] } } }));
    EXPECT_EQ(desktop.openedPaths, std::vector<std::string> { root + "/output/clips/a.mov" });

    // A refused open replaces the whole reply, not just its "ok": the backend reported success,
    // yet the page gets an error and never sees "note".
    Json outside = { { "ok", true }, { "open_path", "/etc/passwd" }, { "note", "hidden" } };
    request = backendSays(outside);
    EXPECT_EQ(roundTrip(request),
        (std::vector<Json> {
            { { "ok", false }, { "error", "Open refused: that item is outside the granted output and run folders." },
                { "request_id", request["id"] } } }));
    // openedPaths is not cleared between the steps, so a count of one still means the first file
    // alone.
    EXPECT_EQ(desktop.openedPaths.size(), 1u);

    // A backend failure reply passes as written; an open_path that is not a string is only removed.
    Json failed = { { "ok", false }, { "error", "Render failed." }, { "open_path", Json::array({ "/" }) } };
    request = backendSays(failed);
    EXPECT_EQ(roundTrip(request),
        (std::vector<Json> { { { "ok", false }, { "error", "Render failed." }, { "request_id", request["id"] } } }));
    EXPECT_EQ(desktop.openedPaths.size(), 1u);
}

TEST_F(ForwardingTest, ChannelErrorsAreCompletedAndRecorded)
{
    Json request = { { "id", "not-an-object" }, { "action", "x" }, { "payload", { { "reply", Json::array({ 1 }) } } } };
    Json expected = { { "ok", false }, { "error", "backend reply not an object" }, { "request_id", "not-an-object" } };
    EXPECT_EQ(roundTrip(request), std::vector<Json> { expected });
    // The ledger keeps the completed answer, with "request_id" already filled in, so it matches
    // what the page received.
    EXPECT_EQ(entryOf(host->ledger, "not-an-object"), LedgerEntry::done(expected));

    // A request the channel refuses before sending still gets its answer.
    Json large = { { "id", "too-large" }, { "action", "x" }, { "payload", { { "blob", std::string(9000, 'x') } } } };
    EXPECT_EQ(roundTrip(large),
        (std::vector<Json> { { { "ok", false }, { "error", "request too large" }, { "request_id", "too-large" } } }));
}

TEST_F(ForwardingTest, DeeplyNestedRequestsAreTooLargeWithoutCrashing)
{
    // The brackets alone take 9000 characters at depth 4500 and 400000 at depth 200000. Both are
    // over the size limit, and the second is also deep enough to exhaust the stack of code that
    // recurses once per level.
    for (size_t depth : { 4500, 200000 }) {
        SCOPED_TRACE(depth);
        std::string id = "deep-" + std::to_string(depth);
        // The message is assembled as text because building and dumping a Json value this deep
        // could recurse once per level in the test itself.
        std::string nested = std::string(depth, '[') + std::string(depth, ']');
        std::string body = "{\"token\":\"" + kTestToken + "\",\"request\":{\"id\":\"" + id
            + "\",\"action\":\"x\",\"payload\":{\"v\":" + nested + "}}}";
        web.scripts.clear();
        host->didReceiveScriptMessage(body, true);
        // The refusal is not delivered inside the call. The request counts as pending until the
        // main queue runs, so the page sees the same asynchronous order as for a request that was
        // sent.
        EXPECT_EQ(host->pendingCount, 1u);
        EXPECT_TRUE(web.scripts.empty());
        settle();
        Json expected = { { "ok", false }, { "error", "request too large" }, { "request_id", id } };
        EXPECT_EQ(replies(), std::vector<Json> { expected });
        EXPECT_EQ(entryOf(host->ledger, id), LedgerEntry::done(expected));
    }
    // The channel is unharmed.
    EXPECT_EQ(
        roundTrip({ { "id", "after-deep" }, { "action", "x" }, { "payload", { { "reply", { { "ok", true } } } } } }),
        (std::vector<Json> { { { "ok", true }, { "request_id", "after-deep" } } }));
}

TEST_F(ForwardingTest, RepliesOfManyRequestsInFlightArriveInOrder)
{
    web.scripts.clear();
    for (int n = 0; n < 32; ++n)
        post({ { "id", "in-flight-" + std::to_string(n) }, { "action", "x" }, { "payload", { { "n", n } } } });
    // With 32 requests already in flight this one is refused, and the pending count stays at 32.
    post({ { "id", "in-flight-32" }, { "action", "x" }, { "payload", Json::object() } });
    EXPECT_EQ(host->pendingCount, 32u);
    settle();
    auto received = replies();
    // The size is asserted before indexing. The refusal needs no backend and comes first, which
    // shifts the others by one: in-flight-0 is at index 1 and in-flight-31 at index 32.
    ASSERT_EQ(received.size(), 33u);
    EXPECT_EQ(received[0].at("error"), "request queue full");
    for (int n = 0; n < 32; ++n)
        EXPECT_EQ(received[n + 1].at("request_id"), "in-flight-" + std::to_string(n));
}

} // namespace
