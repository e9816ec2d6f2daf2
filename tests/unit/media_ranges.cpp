// Which files may be served, the Range grammar, the response heads, and the open that follows no link.
#include "media_support.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace mediatest;
using nlohmann::json;

namespace {

// Decides what a resolved path may yield: a full answer, a part, an unsatisfiable range or a
// refusal. Most tests send a path through serve(), which starts, resolves and waits, and then
// compare status, headers and body. Others change the host's grants or the folders on disk between
// those steps, because a grant is tied to a folder's identity and not to its path alone. The last
// tests call openMediaFile directly with a device and inode taken beforehand, once for each open
// mode. The helper builds the headers that a 200 has and a 206 extends.
HeaderList fullHeaders(const std::string& length)
{
    return { { "Content-Type", "video/quicktime" }, { "Accept-Ranges", "bytes" }, { "Content-Length", length },
        { "Cache-Control", "no-store" } };
}

// A header that does not begin with exactly "bytes=" is ignored and gives the whole file. After
// that prefix, a malformed or unsatisfiable range is a 416.
TEST_F(MediaTest, RangesOnAFileOf500Bytes)
{
    const std::string content = patterned(500);
    const std::string file = out + "/clip.mov";
    writeFile(file, content);
    struct Case {
        std::optional<std::string> range;
        int status;
        std::optional<std::string> contentRange;
        uint64_t start, length;
    };
    // An end past the file is clipped: 400-999 gives 400-499, which is 100 bytes. A suffix counts
    // from the end, so -100 starts at 500 - 100 = 400, and one longer than the file means all of
    // it. A suffix of 0 selects nothing and is a 416. Numbers may have up to 18 digits, so the
    // padded 10-19 passes while 19 digits fail even if all are zeros.
    const std::vector<Case> cases = {
        { std::nullopt, 200, std::nullopt, 0, 500 },
        { "", 200, std::nullopt, 0, 500 },
        { "Bytes=0-1", 200, std::nullopt, 0, 500 },
        { "items=0-1", 200, std::nullopt, 0, 500 },
        { "bytes=0-", 206, "bytes 0-499/500", 0, 500 },
        { "bytes=0-499", 206, "bytes 0-499/500", 0, 500 },
        { "bytes=100-199", 206, "bytes 100-199/500", 100, 100 },
        { "bytes=400-999", 206, "bytes 400-499/500", 400, 100 },
        { "bytes=499-499", 206, "bytes 499-499/500", 499, 1 },
        { "bytes=-100", 206, "bytes 400-499/500", 400, 100 },
        { "bytes=-900", 206, "bytes 0-499/500", 0, 500 },
        { "bytes=-500", 206, "bytes 0-499/500", 0, 500 },
        { "bytes=000000000000000010-000000000000000019", 206, "bytes 10-19/500", 10, 10 },
        { "bytes=-0", 416, "bytes */500", 0, 0 },
        { "bytes=500-", 416, "bytes */500", 0, 0 },
        { "bytes=200-100", 416, "bytes */500", 0, 0 },
        { "bytes=0-1,5-6", 416, "bytes */500", 0, 0 },
        { "bytes=0-1-2", 416, "bytes */500", 0, 0 },
        { "bytes=-", 416, "bytes */500", 0, 0 },
        { "bytes=", 416, "bytes */500", 0, 0 },
        { "bytes= 0-1", 416, "bytes */500", 0, 0 },
        { "bytes=0 -1", 416, "bytes */500", 0, 0 },
        { "bytes=0-1 ", 416, "bytes */500", 0, 0 },
        { "bytes=0", 416, "bytes */500", 0, 0 },
        { "bytes=+1-2", 416, "bytes */500", 0, 0 },
        { "bytes=0000000000000000000-", 416, "bytes */500", 0, 0 }, // 19 digits, all zeros
        { "bytes=0-0000000000000000499", 416, "bytes */500", 0, 0 },
        { "bytes=-0000000000000000100", 416, "bytes */500", 0, 0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("(absent)"));
        auto task = serve(file, c.range);
        EXPECT_EQ(task->heads, 1);
        EXPECT_EQ(task->status, c.status);
        EXPECT_EQ(task->finished, 1);
        EXPECT_TRUE(task->failures.empty());
        EXPECT_TRUE(handler->active.empty());
        if (c.status == 416) {
            // A 416 names the file's size but neither a type nor Accept-Ranges. Every 416 row sets
            // contentRange, which the dereference relies on.
            EXPECT_EQ(task->headers,
                (HeaderList { { "Content-Range", *c.contentRange }, { "Content-Length", "0" },
                    { "Cache-Control", "no-store" } }));
            EXPECT_TRUE(task->body.empty());
            continue;
        }
        // Headers are compared in order, so Content-Range has to come last, after the four that a
        // 200 has.
        HeaderList expected = fullHeaders(std::to_string(c.length));
        if (c.contentRange)
            expected.push_back({ "Content-Range", *c.contentRange });
        EXPECT_EQ(task->headers, expected);
        EXPECT_EQ(std::string(task->body.begin(), task->body.end()), content.substr(c.start, c.length));
    }
    // Neither a served file nor a 416 is logged; only refusals are.
    EXPECT_TRUE(logLines().empty());
}

TEST_F(MediaTest, EmptyFileGetsAnEmptyBodyOr416)
{
    const std::string file = out + "/empty.mov";
    writeFile(file, "");
    auto whole = serve(file);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->headers, fullHeaders("0"));
    // An empty file sends no chunk at all, not a chunk of zero bytes.
    EXPECT_TRUE(whole->chunks.empty());
    EXPECT_EQ(whole->finished, 1);

    // No byte of an empty file can be selected, so even an open range from 0 or a suffix is a 416.
    for (std::string range : { "bytes=0-", "bytes=-1", "bytes=0-0" }) {
        SCOPED_TRACE(range);
        auto task = serve(file, range);
        EXPECT_EQ(task->status, 416);
        EXPECT_EQ(task->headerValue("Content-Range"), "bytes */0");
        EXPECT_EQ(task->finished, 1);
    }
    // Ignored ranges still give the empty 200.
    EXPECT_EQ(serve(file, "items=0-")->status, 200);
    EXPECT_TRUE(handler->active.empty());
}

// What counts is where a path leads once links and ".." are resolved, not how it is written. A
// link from elsewhere into the output folder is served, and one inside it that leads out is
// refused.
TEST_F(MediaTest, OnlyRegularFilesInsideTheGrantedOutputFolderAreServed)
{
    writeFile(out + "/inside.mov", "inside");
    writeFile(elsewhere + "/outside.mov", "outside");
    // The run folder is granted too, but only the output folder counts for media, so this file is
    // refused.
    writeFile(run + "/run.mov", "run");
    std::filesystem::create_directory(out + "/folder");
    std::filesystem::create_symlink(elsewhere + "/outside.mov", out + "/leads-out.mov");
    std::filesystem::create_symlink(out + "/inside.mov", elsewhere + "/leads-in.mov");
    std::filesystem::create_symlink(out + "/missing.mov", out + "/broken.mov");
    ::mkfifo((out + "/pipe.mov").c_str(), 0600);
    // A sibling whose name begins with the output folder's name is not inside it.
    std::filesystem::create_directory(out + "-sibling");
    writeFile(out + "-sibling/clip.mov", "sibling");

    struct Case {
        std::string path;
        int status;
    };
    // Besides places outside the folder, the refused rows cover a broken link, a missing file, a
    // folder, a FIFO, an empty path and a relative one.
    const std::vector<Case> cases = {
        { out + "/inside.mov", 200 },
        { elsewhere + "/leads-in.mov", 200 },
        { out + "/../out/inside.mov", 200 },
        { out + "/leads-out.mov", 403 },
        { elsewhere + "/outside.mov", 403 },
        { run + "/run.mov", 403 },
        { out + "/broken.mov", 403 },
        { out + "/missing.mov", 403 },
        { out + "/folder", 403 },
        { out + "/pipe.mov", 403 },
        { out + "-sibling/clip.mov", 403 },
        { "", 403 },
        { "inside.mov", 403 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A refused file is refused whatever its Range.
        auto task = serve(c.path, "bytes=0-1");
        // A 206 proves that the range was valid for a file that may be served, so the 403 of the
        // other rows comes from the path and not from the range.
        EXPECT_EQ(task->status, c.status == 200 ? 206 : 403);
        auto plain = serve(c.path);
        EXPECT_EQ(plain->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(std::string(plain->body.begin(), plain->body.end()), "inside");
        }
    }
    EXPECT_TRUE(handler->active.empty());
}

// A granted folder is the folder that was chosen, not whatever later stands at its path: replaced
// after the grant, its path leads neither media nor "open" anywhere, even to files of the same name.
TEST_F(MediaTest, AGrantedFolderReplacedAfterTheGrantGrantsNothing)
{
    struct Case {
        const char* label;
        // Runs after the grant was recorded and proven to work; it works on the folder at `out`.
        std::function<void()> replace;
        bool stillGranted;
    };
    const std::string outside = root + "/outside";
    std::filesystem::create_directory(outside);
    writeFile(outside + "/clip.mov", "outside");
    const std::vector<Case> cases = {
        { "renamed away, a link to an outside folder in its place",
            [&] {
                std::filesystem::rename(out, root + "/away");
                std::filesystem::create_directory_symlink(outside, out);
            },
            false },
        { "renamed away, a new folder of the same name with the same file",
            [&] {
                // The old folder is moved, not deleted. It goes on existing, so the file system
                // cannot give its inode number to the new folder and make the two look alike.
                std::filesystem::rename(out, root + "/away");
                std::filesystem::create_directory(out);
                writeFile(out + "/clip.mov", "inside");
            },
            false },
        { "renamed away and back",
            [&] {
                // A rename keeps the folder itself, so its identity matches again once it is back
                // at its path.
                std::filesystem::rename(out, root + "/away");
                std::filesystem::rename(root + "/away", out);
            },
            true },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        std::filesystem::remove_all(root + "/away");
        // After the first case `out` is a link; remove_all removes the link and does not follow
        // it, so the outside folder keeps its file.
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        writeFile(out + "/clip.mov", "inside");
        // Each case makes a new folder at `out`, so the grant must be recorded again with its
        // present identity.
        host->_recordGrant(out, folderIdentity(out), run, folderIdentity(run));
        // Proves the grant works before the swap; without this a 403 below could have some other
        // cause.
        ASSERT_EQ(serve(out + "/clip.mov")->status, 200);

        test.replace();
        desktop.openedPaths.clear();
        EXPECT_EQ(serve(out + "/clip.mov")->status, test.stillGranted ? 200 : 403);
        // A value returned by _openValidated stands for a refusal, so it is expected exactly when
        // the grant no longer holds.
        EXPECT_EQ(host->_openValidated(out + "/clip.mov").has_value(), !test.stillGranted);
        // Checks the effect as well as the result: the desktop must not have been asked to open
        // anything after a refusal.
        EXPECT_EQ(desktop.openedPaths.size(), test.stillGranted ? 1u : 0u);
        // The run folder was not touched and stays granted.
        writeFile(run + "/manifest.json", "{}");
        EXPECT_FALSE(host->_openValidated(run + "/manifest.json").has_value());
    }
}

TEST_F(MediaTest, WithoutAGrantedOutputFolderEveryFileIsRefused)
{
    writeFile(out + "/inside.mov", "inside");
    writeFile(run + "/run.mov", "run");
    // Two ways of having no output folder: none was ever set, or the path that was set does not
    // exist.
    for (std::optional<std::string> granted :
        { std::optional<std::string>(), std::optional<std::string>(root + "/gone") }) {
        host->grantedOutput = granted;
        // Path and identity belong together, so whoever sets one must renew the other.
        host->grantedOutputIdentity = folderIdentity(host->grantedOutput);
        EXPECT_EQ(serve(out + "/inside.mov")->status, 403);
        EXPECT_EQ(serve(run + "/run.mov")->status, 403);
        // The granted folder is read when the answer comes, not when the request started.
        auto task = start();
        // The grant arrives between the start of the request and its answer, and the request is
        // served, so nothing about the grant may be fixed at the start.
        host->grantedOutput = out;
        host->grantedOutputIdentity = folderIdentity(host->grantedOutput);
        answer(resolvedTo(out + "/inside.mov"));
        ASSERT_TRUE(mainQueue->runUntil([&] { return task->ended(); }));
        EXPECT_EQ(task->status, 200);
    }
}

// Root reads any file: for as long as it lives, this takes the permission-bypassing capabilities out
// of the calling thread's effective set (they stay permitted, so they come back afterwards).
class WithoutReadOverride {
public:
    // On failure of either call m_active stays false, so the destructor changes nothing; the test
    // then finds out with its own probe whether the file can still be read.
    WithoutReadOverride()
    {
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        // Version 3 of the capability interface spreads its sets over two 32-bit words. Both
        // capabilities cleared here have numbers below 32, so only the first word changes.
        __user_cap_data_struct reduced[2] = { m_saved[0], m_saved[1] };
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    // Raising the effective set again works because the permitted set was never reduced.
    ~WithoutReadOverride()
    {
        if (m_active)
            ::syscall(SYS_capset, &m_header, m_saved);
    }

private:
    // A pid of 0 means the calling thread, so other threads keep their capabilities and the object
    // must be destroyed on the thread that made it.
    __user_cap_header_struct m_header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct m_saved[2] {};
    bool m_active { false };
};

TEST_F(MediaTest, AnUnsatisfiableRangeIsAnsweredBeforeTheFileIsOpened)
{
    const std::string file = out + "/locked.mov";
    writeFile(file, patterned(500));
    ::chmod(file.c_str(), 0);
    // Made only after the file has been written and locked, and kept to the end of the test so
    // that all the requests below run without the override.
    WithoutReadOverride unprivileged;
    // Tests the precondition itself: if the file opens in spite of mode 0, the 403 checks below
    // could not hold and the test is skipped.
    int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "running with permission to read any file";
    }
    // The size comes from the file's metadata, which needs no read permission on the file. A start
    // of 600 in 500 bytes is therefore settled as 416 before the open that gives the other two
    // their 403.
    EXPECT_EQ(serve(file, "bytes=600-")->status, 416);
    EXPECT_EQ(serve(file, "bytes=0-")->status, 403);
    EXPECT_EQ(serve(file)->status, 403);
}

// The parameter picks how the file is opened, so both ways have to pass the same checks.
class MediaOpenTest : public MediaTest, public testing::WithParamInterface<MediaOpenMode> { };

TEST_P(MediaOpenTest, OpenRefusesLinksAndFilesOtherThanTheOneTested)
{
    const std::string file = out + "/clip.mov";
    writeFile(file, "abc");
    // The device and inode recorded here stand for the file that was tested; the open must end at
    // that same file.
    struct stat tested;
    ASSERT_EQ(::stat(file.c_str(), &tested), 0);

    auto opened = openMediaFile(file, tested.st_dev, tested.st_ino, GetParam());
    ASSERT_TRUE(opened);
    // Asks for 10 bytes from offset 1 of "abc" and gets the two that are there. A read at the end
    // of the file gives an empty result, which is how a caller sees that nothing is left.
    EXPECT_EQ(opened->readAt(1, 10), (std::vector<uint8_t> { 'b', 'c' }));
    EXPECT_EQ(opened->readAt(3, 10), std::vector<uint8_t> {});

    // The last component swapped for a link to the same file.
    std::filesystem::create_symlink(file, out + "/link.mov");
    EXPECT_FALSE(openMediaFile(out + "/link.mov", tested.st_dev, tested.st_ino, GetParam()));

    // Another file put in place of the tested one.
    const std::string other = out + "/other.mov";
    writeFile(other, "xyz");
    // An ordinary file at a path without links, so only the comparison of device and inode can
    // refuse it.
    EXPECT_FALSE(openMediaFile(other, tested.st_dev, tested.st_ino, GetParam()));

    // A FIFO put in place of the tested file neither blocks nor opens.
    const std::string fifo = out + "/fifo.mov";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(openMediaFile(fifo, tested.st_dev, tested.st_ino, GetParam()));
}

// Tries a link as the direct parent of the file and then one higher up, since a check of the last
// folder alone would miss the second.
TEST_P(MediaOpenTest, OpenFollowsNoLinkInAnyFolderOfThePath)
{
    // A folder of the path is a link (to the very folder that holds the tested file, so the device
    // and inode check alone would pass it): refused with openat2 and by the walk without it.
    const std::string file = out + "/clip.mov";
    writeFile(file, "abc");
    struct stat tested;
    ASSERT_EQ(::stat(file.c_str(), &tested), 0);
    std::filesystem::create_directory_symlink(out, elsewhere + "/linked");
    std::filesystem::create_directory(elsewhere + "/real");
    std::filesystem::create_directory_symlink(elsewhere + "/real", elsewhere + "/real-link");
    EXPECT_FALSE(openMediaFile(elsewhere + "/linked/clip.mov", tested.st_dev, tested.st_ino, GetParam()));
    // The rename keeps the file's inode, so the values in `tested` still fit and only the link in
    // the path can be the cause of the refusal.
    std::filesystem::rename(out, elsewhere + "/real/out");
    EXPECT_FALSE(openMediaFile(elsewhere + "/real-link/out/clip.mov", tested.st_dev, tested.st_ino, GetParam()));
    // The same file by its own path opens.
    EXPECT_TRUE(openMediaFile(elsewhere + "/real/out/clip.mov", tested.st_dev, tested.st_ino, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MediaOpenTest, testing::Values(MediaOpenMode::Automatic, MediaOpenMode::NoFollowFallback));

} // namespace
