// The folder chooser: the dialog it shows, how a choice is judged on its canonical path, what the
// backend receives, and what the page and the log are told.
#include "grants_support.h"
#include "ledger_support.h"

#include "grants/GrantReply.h"

namespace {

using namespace grants_test;

using ChooserTest = GrantsTest;

// The request id most tests here complete. Where one test needs several requests, the later ones
// get ids of their own.
const std::string kRid = "chooser-0001";
// The page gets one fixed sentence per action, whatever the exact cause. The name of the folder
// appears only in the log.
const std::string kOutputRefused = "That folder cannot be used. Choose an existing, writable folder.";
const std::string kRunRefused = "That folder cannot be used. Choose a saved run folder inside the run root.";

// Builds the complete page answer for a refused request. It is tied to kRid, so answers for other
// ids are written out where they are needed.
Json refusal(const std::string& error) { return Json { { "ok", false }, { "error", error }, { "request_id", kRid } }; }

TEST_F(ChooserTest, ShowsOneDialogOnTheWindowWithTheActionsMessage)
{
    host->_chooseFolderFor("choose_output", kRid, true);
    // The flag is set as soon as the dialog is requested, and a second request still opens a new
    // dialog, which then becomes the one whose answer counts.
    EXPECT_TRUE(host->chooserOpen);
    host->_chooseFolderFor("choose_run", "chooser-0002", true);

    ASSERT_EQ(desktop.folderRequests.size(), 2u);
    EXPECT_EQ(desktop.folderRequests[0].parent, &window);
    EXPECT_EQ(desktop.folderRequests[0].message, "Choose the folder for proxies and dailies.");
    EXPECT_EQ(desktop.folderRequests[0].acceptLabel, "Choose");
    EXPECT_EQ(desktop.folderRequests[1].message, "Choose a saved run folder to resume or retry.");
    EXPECT_EQ(desktop.folderRequests[1].acceptLabel, "Choose");

    // The open dialog's answer comes back through the judgement, which closes the chooser first; the
    // dialog shown before it is no longer the open one and cannot answer.
    desktop.folderRequests[0].done(std::nullopt);
    // The first dialog's answer changes nothing: the flag stays set for the second dialog and no
    // reply goes out.
    EXPECT_TRUE(host->chooserOpen);
    EXPECT_TRUE(replies().empty());
    desktop.folderRequests[1].done(std::nullopt);
    EXPECT_FALSE(host->chooserOpen);
    Json cancelled { { "ok", false }, { "error", "Folder choice cancelled" }, { "request_id", "chooser-0002" } };
    EXPECT_EQ(replies(), std::vector<Json> { cancelled });
}

TEST_F(ChooserTest, DialogAnswerAfterTheHostIsGoneDoesNothing)
{
    host->_chooseFolderFor("choose_output", kRid, true);
    // The callback is copied out so it can be called after the host is released. It has to notice
    // that the host is gone, since using it at that point would touch freed memory.
    auto done = desktop.folderRequests.at(0).done;
    host.reset();
    done(scratch.path());
    EXPECT_TRUE(web.scripts.empty());
}

// Choices refused by the host itself: answered at once, without a request to the backend.
TEST_F(ChooserTest, RefusedChoicesAreAnsweredWithoutTheBackend)
{
    std::string file = scratch.file("clip.mov", "x");
    std::string outside = scratch.folder("elsewhere/run-7");
    std::string fileInRuns = scratch.file("runs/notes.txt", "x");
    std::string missing = scratch / "gone/";
    // The link sits inside the run root but leads to a folder outside it, so the choice has to be
    // judged on the target.
    std::filesystem::create_directory_symlink(outside, scratch / "runs/escape");

    struct Case {
        const char* label;
        std::string action;
        std::optional<std::string> path;
        std::optional<std::string> grantedRun;
        std::string error;
        std::string logLine; // empty: nothing logged
    };
    // Run choices are compared with the granted run root, not the configured one, so even the run
    // root itself is refused before a grant. The log names the item as it was chosen: the link
    // appears as "escape", not as its target "run-7", and "gone/" loses its slash.
    const std::vector<Case> cases = {
        { "cancel", "choose_output", std::nullopt, std::nullopt, "Folder choice cancelled", "" },
        { "missing folder", "choose_output", missing, std::nullopt, kOutputRefused,
            "choose_output refused: folder is not an existing writable folder in the allowed root (name gone)" },
        { "regular file", "choose_output", file, std::nullopt, kOutputRefused,
            "choose_output refused: folder is not an existing writable folder in the allowed root (name clip.mov)" },
        { "run folder before any grant", "choose_run", runRoot, std::nullopt, kRunRefused,
            "choose_run refused: folder is not an existing writable folder in the allowed root (name runs)" },
        { "run folder outside the run root", "choose_run", outside, canonical(runRoot), kRunRefused,
            "choose_run refused: folder is not an existing writable folder in the allowed root (name run-7)" },
        { "link inside the run root leading out", "choose_run", scratch / "runs/escape", canonical(runRoot),
            kRunRefused,
            "choose_run refused: folder is not an existing writable folder in the allowed root (name escape)" },
        { "file inside the run root", "choose_run", fileInRuns, canonical(runRoot), kRunRefused,
            "choose_run refused: folder is not an existing writable folder in the allowed root (name notes.txt)" },
        { "run root that no longer resolves", "choose_run", runRoot, scratch / "vanished", kRunRefused,
            "choose_run refused: folder is not an existing writable folder in the allowed root (name runs)" },
        { "cancelled run choice", "choose_run", std::nullopt, canonical(runRoot), "Folder choice cancelled", "" },
    };

    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        web.scripts.clear();
        // With the file removed, a missing log afterwards means that this case wrote nothing.
        std::filesystem::remove(*gLogPath);
        host->grantedRun = test.grantedRun;
        host->grantedRunIdentity = folderIdentity(host->grantedRun);
        // The same id is made pending again for each case, with one repeat waiting, so each
        // refusal should be delivered twice: once plain and once marked as a duplicate.
        recordPendingWith(host->ledger, kRid, 1);
        // Set by hand because the result is passed in directly, without a dialog that would have
        // set it.
        host->chooserOpen = true;

        host->_chooserResult(test.action, test.path, kRid, true);

        EXPECT_FALSE(host->chooserOpen);
        Json duplicate = refusal(test.error);
        duplicate["duplicate"] = true;
        // Answered inside the call: nothing was sent to the backend.
        EXPECT_EQ(replies(), (std::vector<Json> { refusal(test.error), duplicate }));
        // The stored answer is the plain refusal, without the duplicate mark.
        EXPECT_EQ(entryOf(host->ledger, kRid), LedgerEntry::done(refusal(test.error)));
        // Cancelling logs nothing, so the file may not exist at this point.
        std::string log = std::filesystem::exists(*gLogPath) ? logText() : "";
        if (test.logLine.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(test.logLine + "\n"), std::string::npos) << log;
        EXPECT_FALSE(host->grantedOutput);
    }
    // Checked once after the loop: no refused or cancelled choice may have written the remembered
    // folder.
    EXPECT_FALSE(std::filesystem::exists(dataDir + "/settings.json"));
}

// Root may write anywhere, so the folder's owner checks it as an unprivileged user.
TEST_F(ChooserTest, ReadOnlyOutputFolderIsRefusedWithoutTheBackend)
{
    // Mode 0555 has no write permission for anyone, the owner included, but permission bits do not
    // hold root back. The check is only meaningful as an ordinary user.
    std::string readOnly = scratch.folder("read-only", 0555);
    std::string writable = scratch.folder("writable", 0755);
    handToUnprivileged(writable);
    handToUnprivileged(dataDir);

    // The body reports problems as returned text, and an empty result means success. It therefore
    // uses plain comparisons instead of the test macros.
    expectAsUnprivileged([&]() -> std::string {
        host->_chooserResult("choose_output", readOnly, kRid, true);
        auto answered = replies();
        if (answered != std::vector<Json> { refusal(kOutputRefused) })
            return "read-only folder: " + Json(answered).dump();
        if (logText().find("choose_output refused: folder is not an existing writable folder in the allowed root "
                           "(name read-only)\n")
            == std::string::npos)
            return "log: " + logText();
        // The control: a folder this user may write is passed on to the backend, so no answer yet.
        host->_chooserResult("choose_output", writable, "chooser-0002", true);
        // The one script is the refusal from the first choice. A second would mean that the
        // writable folder had been answered by the host itself.
        if (web.scripts.size() != 1)
            return "writable folder was answered at once";
        return "";
    });
}

// Choices the host accepts go to the backend, always under their canonical path.
TEST_F(ChooserTest, AcceptedChoicesReachTheBackendUnderTheirCanonicalPath)
{
    startBackend();
    std::string target = scratch.folder("media/output");
    std::filesystem::create_directory_symlink(target, scratch / "link-to-output");
    std::string runFolder = scratch.folder("runs/2026-12-16-a");
    std::filesystem::create_directory_symlink(runFolder, scratch / "link-to-run");

    // An output folder reached through a link is granted as the folder itself.
    host->_chooserResult("choose_output", scratch / "link-to-output/", kRid, true);
    // The wait is needed before the run choices below: the granted pair is set when the backend's
    // answer is handled, and those choices are judged against it.
    auto answered = waitForReplies(1);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].at("ok"), true);
    EXPECT_EQ(answered[0].at("request_id"), kRid);
    // Choosing an output folder grants both folders in one message, so the run root travels with
    // it although the user did not pick it.
    EXPECT_EQ(answered[0].at("received"),
        (Json { { "kind", "grant" },
            { "payload", { { "output_dir", canonical(target) }, { "run_root", canonical(runRoot) } } } }));
    EXPECT_EQ(host->grantedOutput, canonical(target));
    EXPECT_EQ(host->grantedRun, canonical(runRoot));
    // Only the output folder is remembered. The comparison is on the exact text of the file, so an
    // extra key or different spacing would fail it.
    EXPECT_EQ(readFile(dataDir + "/settings.json"), Json({ { "output_dir", canonical(target) } }).dump());
    // An accepted folder is logged under the last part of its canonical path: "output", although
    // the choice was "link-to-output/". Refusals log the name as chosen.
    EXPECT_NE(logText().find("output folder granted (name output)\n"), std::string::npos);

    // The run root itself counts as inside the granted run root.
    host->_chooserResult("choose_run", runRoot, "chooser-0002", true);
    // A run folder reached through a link is judged and sent canonically.
    host->_chooserResult("choose_run", scratch / "link-to-run", "chooser-0003", true);
    // The count covers all replies since the test began, so the two run choices are at index 1 and
    // 2, after the grant.
    answered = waitForReplies(3);
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_EQ(answered[1].at("received"),
        (Json { { "kind", "choose_run" }, { "payload", { { "run_dir", canonical(runRoot) } } } }));
    EXPECT_EQ(answered[1].at("request_id"), "chooser-0002");
    EXPECT_EQ(answered[2].at("received"),
        (Json { { "kind", "choose_run" }, { "payload", { { "run_dir", canonical(runFolder) } } } }));
}

TEST_F(ChooserTest, GrantWithoutARunRootSendsEmptyAndLeavesRunChoicesRefused)
{
    startBackend();
    std::string output = scratch.folder("out");
    // The configured run root does not exist. The output grant still has to succeed, only without
    // a run folder to go with it.
    host->runRoot = scratch / "no-such-runs";

    host->_chooserResult("choose_output", output, kRid, true);
    auto answered = waitForReplies(1);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].at("received").at("payload").at("run_root"), "");
    EXPECT_EQ(host->grantedOutput, canonical(output));
    EXPECT_FALSE(host->grantedRun);

    // This folder exists and could be used, but no run root was granted, so the host refuses it at
    // once. That is why replies() can be read without waiting.
    host->_chooserResult("choose_run", runRoot, "chooser-0002", true);
    EXPECT_EQ(replies().at(1), (Json { { "ok", false }, { "error", kRunRefused }, { "request_id", "chooser-0002" } }));
}

// How the backend's answer to a grant is read, and what it does to the granted pair.
TEST_F(ChooserTest, GrantAnswerDecidesTheGrantedPair)
{
    startBackend();
    std::string first = scratch.folder("first");
    std::string second = scratch.folder("second");

    // The number 1 counts as acceptance here. The answer also carries "open_path", which is
    // removed before the page sees it, while "note" is kept.
    setAnswers({ { "grant", { { "ok", 1 }, { "open_path", first }, { "note", "kept" } } } });
    host->_chooserResult("choose_output", first, kRid, true);
    auto answered = waitForReplies(1);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_FALSE(answered[0].contains("open_path"));
    EXPECT_EQ(answered[0].at("note"), "kept");
    EXPECT_EQ(host->grantedOutput, canonical(first));
    // Keeps the file's text as it is after the accepted grant, so the refusals below can be
    // checked for leaving it untouched.
    std::string remembered = readFile(dataDir + "/settings.json");

    struct Refusal {
        Json answer;
        std::string logged;
    };
    // How the logged reason is formed: an error string is used as it is, any other error value is
    // written as JSON, and without an error the reason is "unknown". The string "ok" and the
    // number 0 do not count as acceptance.
    const std::vector<Refusal> refusals = {
        { { { "ok", false }, { "error", "disk full" } }, "output grant refused by backend: disk full" },
        { { { "ok", "ok" } }, "output grant refused by backend: unknown" },
        { { { "ok", 0 }, { "error", { { "code", 5 } } } }, "output grant refused by backend: {\"code\":5}" },
        { { { "note", "no ok at all" } }, "output grant refused by backend: unknown" },
    };
    // Counts the replies so far, beginning with the accepted grant. The first pass sends id
    // chooser-1001, then raises the count to 2, and 999 + 2 gives the same id for the expected
    // answer.
    size_t expected = 1;
    for (const auto& refused : refusals) {
        SCOPED_TRACE(refused.answer.dump());
        // The new answer has to be in place before the choice is made, because the grant request
        // goes out from that call.
        setAnswers({ { "grant", refused.answer } });
        host->_chooserResult("choose_output", second, "chooser-" + std::to_string(1000 + expected), true);
        answered = waitForReplies(++expected);
        ASSERT_EQ(answered.size(), expected);
        // A refusal reaches the page with its own members intact, including an error that is not a
        // string. "received" is the test backend's echo and is copied from the actual answer, so
        // this comparison does not test it.
        Json page = refused.answer;
        page["request_id"] = "chooser-" + std::to_string(999 + expected);
        page["received"] = answered.back().at("received");
        EXPECT_EQ(answered.back(), page);
        EXPECT_NE(logText().find(refused.logged + "\n"), std::string::npos) << logText();
        // The earlier pair stays in force and the remembered folder is not rewritten.
        EXPECT_EQ(host->grantedOutput, canonical(first));
        EXPECT_EQ(host->grantedRun, canonical(runRoot));
        EXPECT_EQ(readFile(dataDir + "/settings.json"), remembered);
    }
}

TEST(GrantReplyTest, OkIsTrueOrANonZeroNumber)
{
    // Only the boolean true and non-zero numbers are accepted, which is narrower than truthiness
    // in a script: non-empty strings, arrays and objects are all refused. The value 0.5 would
    // become 0 if it were converted to an integer first, so it guards against that.
    const std::vector<std::pair<Json, bool>> cases = {
        { { { "ok", true } }, true },
        { { { "ok", 1 } }, true },
        { { { "ok", -3 } }, true },
        { { { "ok", 0.5 } }, true },
        { { { "ok", false } }, false },
        { { { "ok", 0 } }, false },
        { { { "ok", 0.0 } }, false },
        { { { "ok", "ok" } }, false },
        { { { "ok", "true" } }, false },
        { { { "ok", nullptr } }, false },
        { { { "ok", Json::array({ 1 }) } }, false },
        { { { "ok", { { "a", 1 } } } }, false },
        { Json::object(), false },
    };
    for (const auto& [reply, accepted] : cases)
        EXPECT_EQ(grantAccepted(reply), accepted) << reply.dump();
    // Having no reply at all counts as a refusal, so a lost backend cannot grant a folder.
    EXPECT_FALSE(grantAccepted(std::nullopt));
}

TEST(GrantReplyTest, PageAnswerWithoutAReply)
{
    // Without a reply, the channel's error becomes the page's error. If that is missing too, "no
    // reply" is used, so the page still gets a complete answer under its own id.
    EXPECT_EQ(pageAnswer(std::nullopt, std::string("backend unavailable"), kRid),
        (Json { { "ok", false }, { "error", "backend unavailable" }, { "request_id", kRid } }));
    EXPECT_EQ(pageAnswer(std::nullopt, std::nullopt, kRid),
        (Json { { "ok", false }, { "error", "no reply" }, { "request_id", kRid } }));
    // The backend's own "request_id" is replaced by the page's id.
    EXPECT_EQ(
        pageAnswer(Json { { "ok", true }, { "request_id", "other" } }, std::nullopt, kRid).at("request_id"), kRid);
}

TEST(GrantReplyTest, LastPathComponentAsTheDialogGaveIt)
{
    // Trailing slashes are ignored, however many there are: "/a/b//" gives "b". The root consists
    // of nothing else, so it is returned as "/". A name without a slash is returned whole.
    const std::vector<std::pair<std::string, std::string>> cases
        = { { "/a/b/c", "c" }, { "/a/b/c/", "c" }, { "/a/b//", "b" }, { "/", "/" }, { "name", "name" }, { "", "" } };
    for (const auto& [path, last] : cases)
        EXPECT_EQ(lastPathComponent(path), last) << path;
}

} // namespace
