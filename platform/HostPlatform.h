// What start-up asks of the desktop beyond DesktopPort: the application object, the window and web
// view, the page load, the menu and the event loop. One implementation per desktop (platform/gtk/).
#pragma once

#include "base/TaskQueue.h"
#include "platform/Desktop.h"
#include "platform/HostEvents.h"
#include "platform/SchemeTask.h"

#include <memory>
#include <optional>
#include <string>

// The window's two ports, owned by the desktop for the life of the process.
struct WindowParts {
    WindowPort* window;
    WebViewPort* web;
};

class HostPlatform {
public:
    virtual ~HostPlatform() = default;

    // Available from the start, before the application object exists (signal watches, exit).
    virtual DesktopPort& desktop() = 0;
    virtual std::shared_ptr<TaskQueue> mainQueue() = 0;

    // A file of the host's own installation that the desktop needs and cannot find (its path), if
    // any: without it the host would start but not work.
    virtual std::optional<std::string> missingPart() const = 0;
    // Makes the application object (a regular application with its own window and menu).
    // False when the desktop cannot be reached (no display).
    virtual bool initializeApplication() = 0;
    // Uses the image file as the application icon when it can be loaded; otherwise does nothing.
    virtual void setApplicationIcon(const std::string& path) = 0;
    // Builds the window and the web view, sends what happens in them to `events`, and registers
    // `media` for the media scheme. The window is not shown yet.
    virtual WindowParts buildWindow(std::weak_ptr<HostEvents> events, std::weak_ptr<SchemeHandler> media) = 0;
    // Loads the page text as an HTML string with no base URI.
    virtual void loadPage(const std::string& html) = 0;
    // Shows the menu and its keys in the window; choices go to the events given to buildWindow.
    virtual void installMainMenu(const MenuModel& menu) = 0;
    // Brings the application to the front and shows the window with the keyboard focus in the page.
    virtual void activateAndShow() = 0;
    // Runs the event loop on the main thread; returns only if the loop is stopped.
    virtual void runEventLoop() = 0;
};
