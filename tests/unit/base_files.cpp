// The one writer that replaces a file in one step (base/FileText.h), as the log's trim, the raise
// token and the settings file use it.
#include "base/FileText.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The names in the folder: a replacement leaves no temporary file behind.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(ReplaceFileAtomically, WritesTheWholeTextOwnerOnlyWhateverWasThere)
{
    struct Case {
        const char* name;
        // What stands at the path before: nothing, a file, or a link to a file elsewhere.
        enum { Nothing, File, Link } before;
        std::string text;
    };
    const std::string big(300000, 'b');
    const Case cases[] = {
        { "new file", Case::Nothing, "{\"output_dir\":\"/x\"}" },
        { "over a file", Case::File, "token\n" },
        { "empty text", Case::File, "" },
        { "text with a NUL", Case::Nothing, std::string("a\0b", 3) },
        { "large text", Case::File, big },
        { "over a link", Case::Link, "replaced" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir / "target";
        const std::string elsewhere = dir / "elsewhere";
        if (c.before == Case::File)
            writeFile(path, "old contents that are longer than some new ones");
        if (c.before == Case::Link) {
            writeFile(elsewhere, "not to be touched");
            fs::create_symlink(elsewhere, path);
        }

        ASSERT_TRUE(replaceFileAtomically(path, c.text));
        EXPECT_EQ(readFile(path), c.text);
        EXPECT_FALSE(fs::is_symlink(path));
        struct stat info;
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        if (c.before == Case::Link) {
            EXPECT_EQ(readFile(elsewhere), "not to be touched");
            EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string> { "elsewhere", "target" }));
        } else
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string> { "target" });
    }
}

TEST(ReplaceFileAtomically, FailsAndLeavesNothingWhenItCannot)
{
    ScratchDir dir;
    // No folder to write in.
    EXPECT_FALSE(replaceFileAtomically(dir / "missing/target", "text"));
    // A folder stands at the name: the rename cannot replace it, and the temporary goes again.
    fs::create_directory(dir / "target");
    EXPECT_FALSE(replaceFileAtomically(dir / "target", "text"));
    EXPECT_TRUE(fs::is_directory(dir / "target"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string> { "target" });
}
