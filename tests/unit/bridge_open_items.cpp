// Opening items: only canonical paths inside the canonical granted output folder or run root are
// handed to the desktop, with real files and symbolic links.
#include "bridge_support.h"

#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Builds real folders, files and links around two grantable folders, with links crossing the
// boundary in both directions. The tests set the grants themselves, so the tree alone permits
// nothing.
class OpenItemsTest : public BridgeHostTest {
protected:
    void SetUp() override
    {
        BridgeHostTest::SetUp();
        root = *QuarnHost::_realpath(tree.path());
        fs::create_directories(root + "/output/clips");
        fs::create_directories(root + "/runs/run-1");
        fs::create_directories(root + "/outside");
        // The name starts with the text of the output folder's path. A check that compared
        // prefixes without a separator would accept it.
        fs::create_directories(root + "/output-sibling");
        touch(root + "/output/clips/a.mov");
        touch(root + "/runs/run-1/report.json");
        touch(root + "/outside/secret.txt");
        touch(root + "/output-sibling/b.mov");
        // One link is a file inside the output folder that leads out, one is a folder that leads
        // out, and the last lies outside but leads in. Judging by where a link is located would
        // get all three wrong.
        fs::create_symlink(root + "/outside/secret.txt", root + "/output/clips/escape.txt");
        fs::create_symlink(root + "/outside", root + "/output/outside-folder");
        fs::create_symlink(root + "/output/clips/a.mov", root + "/outside/into-output.mov");
        // The grant itself names the output folder through a link: it is canonicalised too.
        fs::create_symlink(root + "/output", root + "/output-link");
    }

    static void touch(const std::string& path) { std::ofstream(path) << "x"; }

    ScratchDir tree;
    std::string root;
};

TEST_F(OpenItemsTest, OnlyItemsInsideTheGrantedFoldersAreOpened)
{
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> opened; // canonical path handed to the desktop, or refused
    };
    // The verdict depends on the resolved target. For example, output/../outside/secret.txt starts
    // inside the grant but resolves to outside/secret.txt and is refused, while
    // outside/into-output.mov resolves to output/clips/a.mov and is opened under that name. A
    // missing item has no resolved path, so it is refused as well.
    const std::vector<Case> cases = {
        { "file inside output", root + "/output/clips/a.mov", root + "/output/clips/a.mov" },
        { "output folder itself", root + "/output", root + "/output" },
        { "output folder with trailing slash", root + "/output/", root + "/output" },
        { "file inside run root", root + "/runs/run-1/report.json", root + "/runs/run-1/report.json" },
        { "run root itself", root + "/runs", root + "/runs" },
        { "link inside output pointing out", root + "/output/clips/escape.txt", std::nullopt },
        { "through a linked folder pointing out", root + "/output/outside-folder/secret.txt", std::nullopt },
        { "dot-dot out of output", root + "/output/../outside/secret.txt", std::nullopt },
        { "link outside pointing in", root + "/outside/into-output.mov", root + "/output/clips/a.mov" },
        { "sibling sharing the prefix", root + "/output-sibling/b.mov", std::nullopt },
        { "parent of the grants", root, std::nullopt },
        { "missing item", root + "/output/clips/gone.mov", std::nullopt },
        { "empty path", "", std::nullopt },
        { "relative path", "output/clips/a.mov", std::nullopt },
    };

    // The grant uses the link while the expected paths name the real folder, so the grant has to
    // be resolved before the two are compared.
    host->grantedOutput = root + "/output-link";

    // Each granted path is paired with an identity taken from the folder itself, so the two fields
    // are set together.
    host->grantedOutputIdentity = folderIdentity(host->grantedOutput);
    host->grantedRun = root + "/runs";
    host->grantedRunIdentity = folderIdentity(host->grantedRun);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        desktop.openedPaths.clear();
        // The log is removed for each case so that a line written by an earlier one cannot satisfy
        // the search.
        fs::remove(*gLogPath);
        // An empty result means the item was opened; otherwise it holds the error text meant for
        // the page.
        auto refusal = host->_openValidated(testCase.path);
        if (testCase.opened) {
            EXPECT_EQ(refusal, std::nullopt);
            EXPECT_EQ(desktop.openedPaths, std::vector<std::string> { *testCase.opened });
            EXPECT_NE(logText().find(" opened item inside the granted folders\n"), std::string::npos);
        } else {
            EXPECT_EQ(refusal, "Open refused: that item is outside the granted output and run folders.");
            EXPECT_TRUE(desktop.openedPaths.empty());
            // The expected text runs to the end of the line, so the item's path may not be
            // appended to it. The same holds for the line about an opened item.
            EXPECT_NE(logText().find(" open refused: item is outside the granted output and run folders\n"),
                std::string::npos);
        }
    }
}

TEST_F(OpenItemsTest, NothingIsOpenedBeforeAGrant)
{
    // The first two items exist and would be opened under a grant, so the refusal comes from the
    // missing grant alone.
    for (const auto& path : { root + "/output/clips/a.mov", root + "/runs/run-1/report.json", std::string("/") }) {
        EXPECT_TRUE(host->_openValidated(path).has_value()) << path;
    }
    // The run root alone, from start-up, grants nothing: only an accepted grant does.
    host->runRoot = root + "/runs";
    EXPECT_TRUE(host->_openValidated(root + "/runs/run-1/report.json").has_value());
    EXPECT_TRUE(desktop.openedPaths.empty());
}

TEST_F(OpenItemsTest, GrantedFoldersAreResolvedAtTheMomentOfOpening)
{
    host->grantedOutput = root + "/output";
    host->grantedOutputIdentity = folderIdentity(host->grantedOutput);
    host->grantedRun = root + "/runs";
    host->grantedRunIdentity = folderIdentity(host->grantedRun);
    // Shows that the item opens under these grants, so the refusal after the rename can only come
    // from the rename.
    EXPECT_EQ(host->_openValidated(root + "/runs/run-1/report.json"), std::nullopt);

    // A run root that no longer exists grants nothing; the output folder still does.
    fs::rename(root + "/runs", root + "/runs-moved");
    EXPECT_TRUE(host->_openValidated(root + "/runs-moved/run-1/report.json").has_value());
    EXPECT_EQ(host->_openValidated(root + "/output/clips/a.mov"), std::nullopt);
}

} // namespace
