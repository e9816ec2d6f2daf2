// The application menu the host defines and what its commands run, through the desktop doubles.
#include "bridge_support.h"

#include <set>

namespace {

// Checks that the host's menu model offers its commands without clashes, and that a chosen command
// reaches the web view, the window, the desktop or the shutdown. The first test only reads the
// static model; the others pass commands to the host and look at what the doubles recorded. The
// fixture adds a fake window to the base setup, because Minimize and Close act on it. Ending the
// host finishes on the main queue, so that test runs the queue until an exit status appears.
class MenuTest : public BridgeHostTest {
protected:
    void SetUp() override
    {
        BridgeHostTest::SetUp();
        host->window = &window;
    }
    FakeWindow window;
};

TEST_F(MenuTest, EachCommandHasOneItemAndNoTwoItemsShareAKey)
{
    // A multiset keeps duplicates, so a command listed twice counts as 2 below; a plain set would
    // hide it.
    std::multiset<MenuCommand> commands;
    std::set<std::string> keys;
    for (const auto& menu : QuarnHost::menuModel()) {
        for (const auto& section : menu.sections) {
            for (const auto& item : section) {
                commands.insert(item.command);
                EXPECT_FALSE(item.label.empty());
                // Items without a key are left out, or two of them would count as sharing one.
                if (!item.accelerator.empty()) {
                    EXPECT_TRUE(keys.insert(item.accelerator).second) << item.accelerator << " used twice";
                }
            }
        }
    }
    // Walks the enum by number, so it covers just the values from About to Close. A command placed
    // outside that range would go unchecked.
    for (int command = static_cast<int>(MenuCommand::About); command <= static_cast<int>(MenuCommand::Close); ++command)
        EXPECT_EQ(commands.count(static_cast<MenuCommand>(command)), 1u) << "command " << command;
}

TEST_F(MenuTest, CommandsReachTheirTarget)
{
    struct Case {
        MenuCommand command;
        std::optional<EditingCommand> editing;
    };
    const Case cases[] = {
        { MenuCommand::Undo, EditingCommand::Undo },
        { MenuCommand::Redo, EditingCommand::Redo },
        { MenuCommand::Cut, EditingCommand::Cut },
        { MenuCommand::Copy, EditingCommand::Copy },
        { MenuCommand::Paste, EditingCommand::Paste },
        { MenuCommand::SelectAll, EditingCommand::SelectAll },
    };
    for (const auto& test : cases) {
        // Cleared for each case, so the comparison proves that the choice sent exactly one editing
        // command.
        web.editingCommands.clear();
        host->menuCommandChosen(test.command);
        EXPECT_EQ(web.editingCommands, std::vector<EditingCommand> { *test.editing });
    }
    EXPECT_EQ(window.minimized, 0);
    host->menuCommandChosen(MenuCommand::Minimize);
    EXPECT_EQ(window.minimized, 1);
    host->menuCommandChosen(MenuCommand::About);
    EXPECT_EQ(desktop.aboutShown, std::vector<std::string> { "Vellora " TEST_PROJECT_VERSION });
    EXPECT_FALSE(host->shutdownStarted) << "none of these ends the host";
}

// Close asks the window, which reports the request back as its close button does; the close then
// sets off the shutdown and holds the quit that the last window closing means.
TEST_F(MenuTest, CloseAndQuitEndTheHostOnce)
{
    host->menuCommandChosen(MenuCommand::Close);
    // The fake window only counts the request. The test then plays the window's part by calling
    // windowCloseRequested itself, and that call, not the menu choice, begins the shutdown.
    EXPECT_EQ(window.closeRequests, 1);
    EXPECT_FALSE(host->shutdownStarted);
    EXPECT_TRUE(host->windowCloseRequested());
    EXPECT_TRUE(host->windowClosed);
    EXPECT_TRUE(host->terminatePending);
    // Quit arrives while the close is already under way. It must not start a second sequence, so
    // only the first reason may appear in the log.
    host->menuCommandChosen(MenuCommand::Quit);
    ASSERT_TRUE(queue->runUntil([&] { return desktop.exitStatus.has_value(); }));
    EXPECT_EQ(*desktop.exitStatus, 0);
    EXPECT_NE(logText().find("shutdown: window closed"), std::string::npos);
    EXPECT_EQ(logText().find("shutdown: quit requested"), std::string::npos) << "one sequence only";
}

} // namespace
