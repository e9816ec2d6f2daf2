// The seam between the host's logic and the desktop it runs on. host/, bridge/, backend/,
// grants/ and media/ talk to the desktop only through these interfaces; platform/gtk/ holds the
// GTK 4 / WebKitGTK 6.0 implementation and tests use doubles. Every call here is made on the
// main thread, and every callback comes back on it.
#pragma once

#include <functional>
#include <optional>
#include <string>

// The editing commands the menu runs in the page.
enum class EditingCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

// The page's web view.
class WebViewPort {
public:
    virtual ~WebViewPort() = default;
    // Evaluates a script in the page's main frame; the result and any script error are ignored.
    virtual void evaluateScript(const std::string& script) = 0;
    // Runs an editing command on the page's focused element or selection.
    virtual void runEditingCommand(EditingCommand command) = 0;
};

// The one application window.
class WindowPort {
public:
    virtual ~WindowPort() = default;
    // Shows the window in front and gives it the keyboard focus. `activationToken` is the token the
    // launch that asked for it was started with (empty when none): a desktop that guards against
    // focus stealing lets the window come forward with it.
    virtual void present(const std::string& activationToken) = 0;
    virtual void minimize() = 0;
    // Asks the window to close, as its close button does: the desktop reports the request back.
    virtual void close() = 0;
};

// Desktop services that are neither the window nor the web view.
class DesktopPort {
public:
    virtual ~DesktopPort() = default;

    // A modal alert with one button; returns once the user has dismissed it.
    virtual void runModalAlert(const std::string& message, const std::string& informative, const std::string& button)
        = 0;

    // The application's about box, over `parent` (may be null).
    virtual void showAbout(
        WindowPort* parent, const std::string& name, const std::string& version, const std::string& comments)
        = 0;

    // Shows a folder dialog (folders only, one item, creating folders allowed) and returns at once.
    // `done` runs later on the main thread with the chosen folder's path, or none when the user
    // cancelled. `parent` may be null.
    virtual void chooseFolder(WindowPort* parent, const std::string& message, const std::string& acceptLabel,
        std::function<void(std::optional<std::string>)> done)
        = 0;

    // Opens the item at an absolute path with the desktop's default handler. Success is not reported.
    virtual void openPath(const std::string& path) = 0;

    // Runs `handler` on the main thread each time `signo` is delivered; from then on the signal
    // no longer has its default effect.
    virtual void watchSignal(int signo, std::function<void()> handler) = 0;

    // Ends the process with `status`. The real implementation does not return.
    virtual void exitProcess(int status) = 0;
};
