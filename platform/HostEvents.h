// The other half of the seam: what the desktop tells the host. The host implements HostEvents and
// the media handler implements SchemeHandler (platform/SchemeTask.h); the desktop holds them weakly
// and calls them on the main thread.
#pragma once

#include <string>
#include <vector>

// Where a navigation is headed, as far as the web engine tells.
enum class NavigationTarget {
    MainFrame,
    Subframe,
    // The engine reports no frame kind; the navigation may be for the main frame or a subframe.
    UnknownFrame,
    // No target frame: a request to open something in a new window.
    NoFrame,
};

// The commands of the application menu.
enum class MenuCommand { About, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Close };

// The application menu as the host defines it; the desktop only shows it and reports the choice.
struct MenuItem {
    std::string label;
    // In GTK's accelerator syntax ("<Control>q"); empty when the item has no key.
    std::string accelerator;
    MenuCommand command;
};
struct Menu {
    std::string title;
    // Shown with separators between them.
    std::vector<std::vector<MenuItem>> sections;
};
using MenuModel = std::vector<Menu>;

class HostEvents {
public:
    virtual ~HostEvents() = default;

    // A message posted to the page's "quarn" handler: its body as JSON text, and whether the sending
    // frame is the page's main frame.
    virtual void didReceiveScriptMessage(const std::string& bodyJson, bool fromMainFrame) = 0;
    // Whether the web view may go to `url`.
    virtual bool decidePolicyForNavigationAction(const std::string& url, NavigationTarget target) = 0;
    // A request for a new window (window.open, target=_blank); the desktop opens none in any case.
    virtual void createWebView() = 0;
    // A load of the page in the main frame has finished.
    virtual void didFinishNavigation() = 0;
    // The user asked to close the window: true lets it close. Runs whatever closing sets off.
    virtual bool windowCloseRequested() = 0;
    // The user chose a menu item or pressed its key.
    virtual void menuCommandChosen(MenuCommand command) = 0;
};
