// The request ledger and reply delivery: recording, replay of waiting repeats, eviction and the
// script text that reaches the page.
#include "bridge_support.h"
#include "ledger_support.h"

#include <thread>

namespace {

using LedgerTest = BridgeHostTest;

// Shared reply for the tests below. Its "request_id" matches the id most of them use, but it is
// also recorded and delivered under other ids, where only the ledger key matters.
const Json kReply = { { "ok", true }, { "value", 7 }, { "request_id", "abcdefgh" } };

TEST_F(LedgerTest, WaitingRepeatsAreReplayedAfterThePlainReply)
{
    // Three repeats are waiting when the reply comes, so four scripts are expected: the plain
    // reply, then three marked copies.
    recordPendingWith(host->ledger, "abcdefgh", 3);
    host->_completeRequest(std::string("abcdefgh"), true, kReply);

    Json duplicate = kReply;
    duplicate["duplicate"] = true;
    EXPECT_EQ(replies(), (std::vector<Json> { kReply, duplicate, duplicate, duplicate }));
    // The mark is added on delivery only. The stored reply stays plain, and the id takes a single
    // place in the completion order however many repeats were waiting.
    EXPECT_EQ(entryOf(host->ledger, "abcdefgh"), LedgerEntry::done(kReply));
    EXPECT_EQ(host->ledger.completionOrder(), (std::deque<std::string> { "abcdefgh" }));
}

TEST_F(LedgerTest, CompletionWithoutEntryRecordsAndDeliversOnce)
{
    // No pending entry was recorded first. A missing entry counts as no waiting repeats, so there
    // is one delivery, and the completion still creates a record.
    host->_completeRequest(std::string("abcdefgh"), true, kReply);
    EXPECT_EQ(replies(), std::vector<Json> { kReply });
    EXPECT_EQ(stateOf(host->ledger, "abcdefgh"), LedgerEntry::State::Done);
}

TEST_F(LedgerTest, UntrackedCompletionLeavesTheLedgerAlone)
{
    recordPendingWith(host->ledger, "abcdefgh", 2);
    host->ledger.recordDone("zzzzzzzz", kReply);
    // This is a copy, not a reference, so the comparison further down detects any change the
    // completions make to the host's own ledger.
    auto ledgerBefore = host->ledger;

    // Three ways to stay out of the ledger: tracking switched off for a pending id, switched off
    // for a finished id, and no id at all. In the last case the tracking flag is true but there is
    // no key to record under.
    host->_completeRequest(std::string("abcdefgh"), false, kReply);
    host->_completeRequest(std::string("zzzzzzzz"), false, kReply);
    host->_completeRequest(std::nullopt, true, kReply);

    EXPECT_TRUE(host->ledger == ledgerBefore);
    EXPECT_EQ(host->ledger.completionOrder(), (std::deque<std::string> { "zzzzzzzz" }));
    // One delivery each: the waiting count of an untracked id is not replayed.
    EXPECT_EQ(replies(), (std::vector<Json> { kReply, kReply, kReply }));
}

TEST_F(LedgerTest, The513thCompletionEvictsTheFirst)
{
    auto idFor = [](int n) { return "request-" + std::to_string(1000 + n); };
    // Numbers 0 to 511 fill the 512 places exactly, so nothing has been evicted yet.
    for (int n = 0; n < 512; ++n)
        host->_completeRequest(idFor(n), true, Json { { "ok", true }, { "n", n } });
    EXPECT_EQ(host->ledger.size(), 512u);
    EXPECT_TRUE(host->ledger.contains(idFor(0)));

    // This completion needs a place and takes the oldest one: request-1000 goes, request-1001
    // becomes the front and request-1512 the back, while the size stays at 512.
    host->_completeRequest(idFor(512), true, Json { { "ok", true }, { "n", 512 } });
    EXPECT_EQ(host->ledger.size(), 512u);
    EXPECT_EQ(host->ledger.completionOrder().size(), 512u);
    EXPECT_FALSE(host->ledger.contains(idFor(0)));
    EXPECT_EQ(host->ledger.completionOrder().front(), idFor(1));
    EXPECT_EQ(host->ledger.completionOrder().back(), idFor(512));

    // The evicted id runs again; the oldest kept id is still answered from the ledger.
    web.scripts.clear();
    // With its record gone, the id looks new to the host. The request is forwarded and becomes
    // pending, and the page hears nothing yet.
    post(Json { { "id", idFor(0) }, { "action", "render" }, { "payload", Json::object() } });
    EXPECT_EQ(host->pendingCount, 1u);
    EXPECT_EQ(stateOf(host->ledger, idFor(0)), LedgerEntry::State::Pending);
    EXPECT_TRUE(web.scripts.empty());

    // This id is still recorded, so the answer arrives inside post() and the pending count does
    // not rise. It is the stored reply plus the mark, and has no "request_id" because none was in
    // the reply that was recorded.
    post(Json { { "id", idFor(1) }, { "action", "render" }, { "payload", Json::object() } });
    EXPECT_EQ(replies(), (std::vector<Json> { { { "ok", true }, { "n", 1 }, { "duplicate", true } } }));
    EXPECT_EQ(host->pendingCount, 1u);
    // Lets the forwarded request finish while the host still exists.
    settle();
}

TEST(RequestLedger, PendingIdsOutliveAnyNumberOfCompletions)
{
    RequestLedger ledger;
    ledger.recordPending("still-running");
    EXPECT_TRUE(ledger.addWaiting("still-running"));
    // Of 600 completions the last 512 stay, so done-0 to done-87 are evicted and done-88 is at the
    // front.
    for (int n = 0; n < 600; ++n)
        ledger.recordDone("done-" + std::to_string(n), Json { { "n", n } });
    EXPECT_EQ(entryOf(ledger, "still-running"), LedgerEntry::pending(1));
    // The extra entry is the pending one. It holds no place in the completion order, so it neither
    // counts towards the capacity nor can be evicted.
    EXPECT_EQ(ledger.size(), RequestLedger::kCapacity + 1);
    EXPECT_EQ(ledger.completionOrder().front(), "done-88");
    // Only a pending id takes repeats.
    EXPECT_FALSE(ledger.addWaiting("done-599"));
    // The two refusals differ in cause: done-599 is present but finished, while done-0 has been
    // evicted and is unknown.
    EXPECT_FALSE(ledger.addWaiting("done-0"));
    // recordDone returns the number of waiting repeats, which tells the caller how many copies to
    // send. The id now takes a place in the order and pushes out done-88, bringing the size from
    // 513 back to 512.
    EXPECT_EQ(ledger.recordDone("still-running", Json { { "ok", true } }), 1u);
    EXPECT_EQ(ledger.size(), RequestLedger::kCapacity);
    EXPECT_EQ(ledger.completionOrder().back(), "still-running");
}

TEST_F(LedgerTest, AnsweringFromTheLedgerDoesNotRefreshEvictionOrder)
{
    auto idFor = [](int n) { return "request-" + std::to_string(1000 + n); };
    for (int n = 0; n < 512; ++n)
        host->_completeRequest(idFor(n), true, Json { { "ok", true } });
    // The oldest id is asked for again and answered from its record. If that moved it to the back,
    // the next completion would evict request-1001 and the final check would fail.
    post(Json { { "id", idFor(0) }, { "action", "render" }, { "payload", Json::object() } });
    host->_completeRequest(idFor(512), true, Json { { "ok", true } });
    EXPECT_FALSE(host->ledger.contains(idFor(0)));
}

// Eviction follows completions, one place each: an id completed twice goes when its first place
// reaches the front, taking its newer reply with it, and its second place then evicts nothing.
TEST(RequestLedger, EvictionFollowsEveryCompletionInOrder)
{
    RequestLedger ledger;
    auto idFor = [](int n) { return "request-" + std::to_string(1000 + n); };
    ledger.recordDone("twice-done", Json { { "n", "first" } });
    for (int n = 0; n < 10; ++n)
        ledger.recordDone(idFor(n), Json { { "n", n } });
    // Completing the id again adds a second place but overwrites the one stored reply: 12 places
    // now stand for 11 entries.
    ledger.recordDone("twice-done", Json { { "n", "second" } });
    std::deque<std::string> expected { "twice-done" };
    for (int n = 0; n < 10; ++n)
        expected.push_back(idFor(n));
    expected.push_back("twice-done");
    EXPECT_EQ(ledger.completionOrder(), expected);
    EXPECT_EQ(entryOf(ledger, "twice-done"), LedgerEntry::done(Json { { "n", "second" } }));

    // Filling up to the capacity keeps everything; the next completion evicts the oldest place.
    int next = 10;
    while (ledger.completionOrder().size() < RequestLedger::kCapacity)
        ledger.recordDone(idFor(next++), Json::object());
    EXPECT_TRUE(ledger.contains("twice-done"));
    ledger.recordDone(idFor(next++), Json::object());
    EXPECT_FALSE(ledger.contains("twice-done"));
    EXPECT_EQ(ledger.completionOrder().front(), idFor(0));
    // All 512 places are taken, but one is the leftover second place of the evicted id, so only
    // 511 entries remain.
    EXPECT_EQ(ledger.size(), RequestLedger::kCapacity - 1);

    // Its second place reaches the front later and finds nothing left to take; the ids around it go
    // in their order.
    for (int n = 0; n < 10; ++n) {
        // Checking both before and after the completion ties each eviction to that one call, so an
        // id lost too early would be noticed.
        EXPECT_TRUE(ledger.contains(idFor(n)));
        ledger.recordDone(idFor(next++), Json::object());
        EXPECT_FALSE(ledger.contains(idFor(n)));
    }
    EXPECT_EQ(ledger.completionOrder().front(), "twice-done");
    // The leftover place is removed without an entry to erase, while the new id adds one. Entries
    // therefore rise from 511 to 512 and match the places again.
    ledger.recordDone(idFor(next++), Json::object());
    EXPECT_EQ(ledger.completionOrder().front(), idFor(10));
    EXPECT_TRUE(ledger.contains(idFor(10)));
    EXPECT_EQ(ledger.size(), RequestLedger::kCapacity);
}

TEST_F(LedgerTest, UnserialisableReplyIsDroppedButRecorded)
{
    // The byte C3 opens a two-byte UTF-8 sequence that never finishes, so the reply can be held as
    // a value but cannot be serialised as JSON.
    Json bad = { { "ok", true }, { "text", std::string("caf\xC3") } };
    recordPendingWith(host->ledger, "abcdefgh", 1);
    host->_completeRequest(std::string("abcdefgh"), true, bad);
    // Neither the plain reply nor the copy for the waiting repeat goes out. The id is still marked
    // done, so it does not stay pending for good.
    EXPECT_TRUE(web.scripts.empty());
    EXPECT_EQ(stateOf(host->ledger, "abcdefgh"), LedgerEntry::State::Done);
    EXPECT_EQ(host->ledger.completionOrder().size(), 1u);

    // The next reply still arrives.
    host->_deliverObject(kReply);
    EXPECT_EQ(replies(), std::vector<Json> { kReply });
}

TEST_F(LedgerTest, ReplyTextArrivesIntactAsAScriptArgument)
{
    // Covers characters that need care inside script text: quotes, backslashes, control
    // characters, multi-byte text, and the line and paragraph separators U+2028 and U+2029, which
    // JSON permits unescaped but older JavaScript treats as line ends inside a string.
    const std::string tricky = "quote \" backslash \\ slash / caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC "
                               "line\xE2\x80\xA8para\xE2\x80\xA9 tab\t nl\n </script> \xF0\x9F\x8E\xAC";
    Json reply = { { "ok", true }, { "text", tricky }, { "k\"ey", "v" } };
    host->_deliverObject(reply);
    ASSERT_EQ(web.scripts.size(), 1u);
    const auto& script = web.scripts[0];
    // These checks look at the raw script, where separators and newlines have to appear in escaped
    // form. Parsing it back at the end then proves that escaping changed no character of the key
    // or the text.
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos);
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_EQ(replies(), std::vector<Json> { reply });
}

TEST_F(LedgerTest, NoWebViewDeliversNothing)
{
    // Without a web view the reply has nowhere to go, but the completion is still recorded, so the
    // outcome is kept under its id.
    host->web = nullptr;
    host->_completeRequest(std::string("abcdefgh"), true, kReply);
    EXPECT_TRUE(web.scripts.empty());
    EXPECT_EQ(stateOf(host->ledger, "abcdefgh"), LedgerEntry::State::Done);
}

TEST_F(LedgerTest, MainThreadOperationsAssertElsewhere)
{
    // The threadsafe style runs the test binary again for each death check instead of continuing
    // in a forked copy, which matters because the checked code starts threads. The fixture's
    // set-up runs in that process too and marks its main thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs the work on a new thread and waits for it. The assertion ends the whole process, so in
    // the expected case join() does not return.
    auto offMain = [](auto work) {
        std::thread worker(work);
        worker.join();
    };
    EXPECT_DEATH(offMain([&] { host->_deliverObject(kReply); }), "VelloraHost: deliver on main only");
    EXPECT_DEATH(
        offMain([&] { host->_completeRequest(std::nullopt, false, kReply); }), "VelloraHost: complete on main only");
    EXPECT_DEATH(offMain([&] { host->didReceiveScriptMessage("{}", true); }), "VelloraHost: expected main thread");
    EXPECT_DEATH(offMain([&] { host->_openValidated("/"); }), "VelloraHost: open on main only");
}

} // namespace
