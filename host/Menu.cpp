// The application menu: what it holds and what each item runs. The desktop only shows it.
#include "base/Version.h"
#include "host/QuarnHost.h"

// Builds the fixed menu as data and carries out the command chosen from it. Each item pairs a
// label and a key with a MenuCommand, and menuCommandChosen() turns that value into an editing
// command for the page, a call on the window or desktop, or a quit request. The model uses no host
// state, so start-up can install it without asking the host object. An item added here with a new
// command needs its own case in the switch.
MenuModel QuarnHost::menuModel()
{
    return {
        { "Vellora",
            {
                { { "About Vellora", "", MenuCommand::About } },
                { { "Quit Vellora", "<Control>q", MenuCommand::Quit } },
            } },
        { "Edit",
            {
                { { "Undo", "<Control>z", MenuCommand::Undo }, { "Redo", "<Shift><Control>z", MenuCommand::Redo } },
                { { "Cut", "<Control>x", MenuCommand::Cut }, { "Copy", "<Control>c", MenuCommand::Copy },
                    { "Paste", "<Control>v", MenuCommand::Paste },
                    { "Select All", "<Control>a", MenuCommand::SelectAll } },
            } },
        { "Window",
            {
                { { "Minimize", "<Control>m", MenuCommand::Minimize }, { "Close", "<Control>w", MenuCommand::Close } },
            } },
    };
}

void QuarnHost::menuCommandChosen(MenuCommand command)
{
    assertMain("menu on main only");
    // The page does the editing; without a web view the command is dropped.
    auto edit = [this](EditingCommand editing) {
        if (web)
            web->runEditingCommand(editing);
    };
    switch (command) {
    case MenuCommand::About:
        desktop->showAbout(window, "Vellora", appVersion(), "Proxies and dailies from camera media.");
        break;
    // Takes the same entry to termination that HostEvents callers use; the returned TerminateReply
    // is not needed here.
    case MenuCommand::Quit:
        applicationShouldTerminate();
        break;
    case MenuCommand::Undo:
        edit(EditingCommand::Undo);
        break;
    case MenuCommand::Redo:
        edit(EditingCommand::Redo);
        break;
    case MenuCommand::Cut:
        edit(EditingCommand::Cut);
        break;
    case MenuCommand::Copy:
        edit(EditingCommand::Copy);
        break;
    case MenuCommand::Paste:
        edit(EditingCommand::Paste);
        break;
    case MenuCommand::SelectAll:
        edit(EditingCommand::SelectAll);
        break;
    // The window pointer is null until start-up has built the window.
    case MenuCommand::Minimize:
        if (window)
            window->minimize();
        break;
    case MenuCommand::Close:
        // The window reports the request back, so the close button and the menu share one sequence.
        if (window)
            window->close();
        break;
    }
}
