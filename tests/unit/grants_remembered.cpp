// The remembered output folder: reading "settings.json", replacing it atomically, and the grant of
// the remembered folder at start.
#include "grants_support.h"

namespace {

using namespace grants_test;

using RememberedTest = GrantsTest;

// Checks how a host reads, rewrites and acts on the output folder named in the settings file of
// its data directory. The tests put a file or folder in the fixture's scratch space, call the
// host's methods directly and compare the result, the files left behind, the log and the granted
// fields. A start grant that finds no usable folder logs one line at once and queues nothing. One
// that finds a folder is answered later by the backend, so those tests start the backend first and
// then run the queue until the outcome shows.
const std::string kNothingRemembered = "no remembered output folder\n";
const std::string kNotRegranted = "remembered output folder not re-granted (missing or not writable)\n";

TEST_F(RememberedTest, ReadsOnlyAStringOutputDir)
{
    std::string settings = dataDir + "/settings.json";
    // Each pair holds the file's text and the expected result. A missing text means that no file
    // is written at all, which is a different case from a file with nothing in it.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        { std::nullopt, std::nullopt }, // no file
        { R"({"output_dir": "/srv/out"})", "/srv/out" },
        { R"({"output_dir":"/srv/out","theme":"dark","n":[1,2]})", "/srv/out" },
        { R"({"output_dir": 5})", std::nullopt }, { R"({"output_dir": null})", std::nullopt },
        { R"(["/srv/out"])", std::nullopt }, { R"("/srv/out")", std::nullopt },
        { R"({"output_dir": "/srv/out")", std::nullopt }, // cut short
        { R"({"other": "/srv/out"})", std::nullopt }, { "", std::nullopt },
        { "{\"output_dir\": \"/srv/\xff\"}", std::nullopt }, // not UTF-8
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("(no file)"));
        // Without this the no-file case could read the text of an earlier one. Removing a file
        // that does not exist is not an error here.
        std::filesystem::remove(settings);
        if (text)
            scratch.file("data/settings.json", *text);
        EXPECT_EQ(host->_rememberedOutput(), expected);
    }
}

TEST_F(RememberedTest, WriteReplacesTheFileWithTheOutputDirAlone)
{
    scratch.file("data/settings.json", R"({"output_dir": "/old", "theme": "dark"})");
    const std::string path = "/srv/Ünïcode \"quoted\" \\ folder";
    host->_rememberOutput(path);

    // The raw literal shows the bytes on disk: the one backslash in the path becomes two, each
    // quote gains a backslash, and the non-ASCII letters stay as UTF-8. The old "theme" member is
    // gone because the write does not merge with the earlier content.
    EXPECT_EQ(readFile(dataDir + "/settings.json"), R"({"output_dir":"/srv/Ünïcode \"quoted\" \\ folder"})");
    EXPECT_EQ(host->_rememberedOutput(), path);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(dataDir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before the comparison. The
    // host log would lie in the same folder, so the single name also shows that a successful write
    // logs nothing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "settings.json" }));
}

TEST_F(RememberedTest, FailedWriteLeavesNoTemporaryFile)
{
    // A folder in the file's place makes the final rename fail after the new text was written.
    scratch.folder("data/settings.json");
    host->_rememberOutput("/srv/out");
    EXPECT_TRUE(std::filesystem::is_directory(dataDir + "/settings.json"));
    size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dataDir))
        ++count;
    // The one entry is the folder standing at the settings path. A leftover temporary file, or a
    // host.log from a logged failure, would make it two.
    EXPECT_EQ(count, 1u);

    // A data directory that is gone: nothing written, nothing created.
    host->dataDir = scratch / "missing";
    host->_rememberOutput("/srv/out");
    EXPECT_FALSE(std::filesystem::exists(scratch / "missing"));
}

TEST_F(RememberedTest, NothingUsableRememberedLogsAndSendsNothing)
{
    // Made and then removed, so that one case below is well-formed JSON naming a folder that is no
    // longer there.
    std::string deleted = scratch.folder("deleted");
    std::filesystem::remove(deleted);
    const std::vector<std::optional<std::string>> files = {
        std::nullopt,
        R"({"output_dir": 5})",
        R"(["/tmp"])",
        "not json",
        Json({ { "output_dir", deleted } }).dump(),
        R"({"output_dir": ""})",
    };
    for (const auto& text : files) {
        SCOPED_TRACE(text.value_or("(no file)"));
        std::filesystem::remove(dataDir + "/settings.json");
        // Each case needs a fresh log, because the check below compares everything after the first
        // timestamp.
        std::filesystem::remove(*gLogPath);
        if (text)
            scratch.file("data/settings.json", *text);
        host->_grantRememberedAtStart();
        // The marker " +0000 " is 7 characters long, so the text compared starts right after the
        // timestamp, and a second log line would fail it. A deleted folder gives the same line as
        // no file; a path that exists but cannot be granted gives kNotRegranted instead.
        EXPECT_EQ(logText().substr(logText().find(" +0000 ") + 7), kNothingRemembered);
        // Nothing was sent: no completion is on its way.
        EXPECT_EQ(queue->pending(), 0u);
        EXPECT_FALSE(host->grantedOutput);
    }
}

TEST_F(RememberedTest, RegularFileRememberedIsNotRegranted)
{
    // The path exists and can be written, so only its not being a folder can rule it out.
    std::string file = scratch.file("a-file", "x");
    scratch.file("data/settings.json", Json({ { "output_dir", file } }).dump());
    host->_grantRememberedAtStart();
    EXPECT_NE(logText().find(kNotRegranted), std::string::npos);
    EXPECT_EQ(queue->pending(), 0u);
}

TEST_F(RememberedTest, ReadOnlyRememberedFolderIsNotRegranted)
{
    std::string readOnly = scratch.folder("read-only", 0555);
    scratch.file("data/settings.json", Json({ { "output_dir", readOnly } }).dump());
    // The data folder has mode 0700, so after the switch of user the child could neither read the
    // settings nor write the log unless it owned the folder. The read-only folder is not handed
    // over.
    handToUnprivileged(dataDir);
    handToUnprivileged(dataDir + "/settings.json");

    // The lambda runs in a child process, so the parent's host never sees the outcome. The log and
    // grantedOutput are therefore checked inside it, and a failure is returned as text.
    expectAsUnprivileged([&]() -> std::string {
        host->_grantRememberedAtStart();
        if (logText().find(kNotRegranted) == std::string::npos)
            return "log: " + logText();
        if (host->grantedOutput)
            return "granted";
        return "";
    });
}

TEST_F(RememberedTest, RememberedFolderIsRegrantedCanonically)
{
    startBackend();
    std::string target = scratch.folder("archive/output");
    std::filesystem::create_directory_symlink(target, scratch / "link");
    // Extra members are ignored; the path now leads through a link.
    const std::string remembered = Json({ { "output_dir", scratch / "link" }, { "theme", "dark" } }).dump();
    scratch.file("data/settings.json", remembered);

    host->_grantRememberedAtStart();
    EXPECT_FALSE(host->grantedOutput); // the answer arrives later, on the main queue
    ASSERT_TRUE(queue->runUntil([&] { return host->grantedOutput.has_value(); }));
    // The grant holds the link's target, not the path from the settings. The expected value is
    // resolved too, since the scratch folder's own path may lead through a link.
    EXPECT_EQ(host->grantedOutput, canonical(target));
    EXPECT_EQ(host->grantedRun, canonical(runRoot));
    EXPECT_NE(logText().find("remembered output folder re-granted at start\n"), std::string::npos);
    // The file keeps the remembered text, and the page is told nothing.
    EXPECT_EQ(readFile(dataDir + "/settings.json"), remembered);
    EXPECT_TRUE(web.scripts.empty());
}

TEST_F(RememberedTest, RefusedStartGrantLeavesEverythingAsItWas)
{
    // The error text given here must come back at the end of the log line awaited below.
    startBackend({ { "grant", { { "ok", false }, { "error", "output folder on a read-only volume" } } } });
    std::string output = scratch.folder("out");
    const std::string remembered = Json({ { "output_dir", output } }).dump();
    scratch.file("data/settings.json", remembered);

    host->_grantRememberedAtStart();
    const std::string line = "remembered output not re-granted: output folder on a read-only volume\n";
    // A refusal sets no field that could be waited for, so the log line is the signal that the
    // answer has been handled.
    ASSERT_TRUE(queue->runUntil([&] { return logText().find(line) != std::string::npos; })) << logText();
    EXPECT_FALSE(host->grantedOutput);
    EXPECT_FALSE(host->grantedRun);
    EXPECT_EQ(readFile(dataDir + "/settings.json"), remembered);

    // The text "yes" is not the boolean true and counts as a refusal. With no error text in the
    // answer, the log falls back to "refused". The running backend picks up the new answers
    // without a restart.
    setAnswers({ { "grant", { { "ok", "yes" } } } });
    host->_grantRememberedAtStart();
    ASSERT_TRUE(queue->runUntil([&] {
        return logText().find("remembered output not re-granted: refused\n") != std::string::npos;
    })) << logText();
    EXPECT_FALSE(host->grantedOutput);
}

} // namespace
