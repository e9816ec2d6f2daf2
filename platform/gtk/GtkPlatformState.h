// What GtkHostPlatform keeps, shared by the files that implement it: the desktop services
// (GtkDesktop.cpp), the window and web view (GtkWindow.cpp) and the menu (GtkMenu.cpp). Main thread.
#pragma once

#include "platform/PageLoadTracker.h"
#include "platform/gtk/GtkMainQueue.h"
#include "platform/gtk/GtkPlatform.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

class GtkWindowPort;
class GtkWebViewPort;

// The folder of the user's configuration for Vellora.
std::string gtkConfigDirectory();

struct GtkHostPlatform::State final : public DesktopPort {
    State();
    ~State() override;

    std::shared_ptr<GtkMainQueue> queue { GtkMainQueue::make() };
    std::weak_ptr<HostEvents> events;
    GtkWindow* window { nullptr };
    WebKitWebView* view { nullptr };
    GtkWidget* box { nullptr };
    // The page's content area at start, restored or first-start size; the window adds the menu bar.
    int contentWidth { 1200 };
    int contentHeight { 774 };
    std::unique_ptr<GtkWindowPort> windowPort;
    std::unique_ptr<GtkWebViewPort> webPort;
    GMainLoop* loop { nullptr };
    // The page text, kept to load it again after a reload (see PageLoadTracker).
    std::string pageHtml;
    PageLoadTracker pageLoads;
    guint saveSizeSource { 0 };
    std::vector<std::unique_ptr<std::function<void()>>> signalHandlers;
    // What each menu action reports; kept for the life of the process, as the actions are.
    struct MenuAction {
        State* state;
        MenuCommand command;
    };
    std::vector<std::unique_ptr<MenuAction>> menuActions;

    // ---- DesktopPort (GtkDesktop.cpp) ----
    void runModalAlert(const std::string& message, const std::string& informative, const std::string& button) override;
    void showAbout(
        WindowPort*, const std::string& name, const std::string& version, const std::string& comments) override;
    void chooseFolder(WindowPort*, const std::string& message, const std::string& acceptLabel,
        std::function<void(std::optional<std::string>)> done) override;
    void openPath(const std::string& path) override;
    void watchSignal(int signo, std::function<void()> handler) override;
    void exitProcess(int status) override;

    // ---- Window size, kept in the user's config folder under the window's autosave name (GtkWindow.cpp) ----
    static bool restoreSize(int& width, int& height);
    void saveSize();
    void scheduleSaveSize();

    // Loads the kept page text into the web view (GtkWindow.cpp).
    void loadPageText();
};
