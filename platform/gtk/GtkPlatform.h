// The GTK 4 / WebKitGTK 6.0 desktop: application, window, web view, menu, alert, signals, exit.
#pragma once

#include "platform/HostPlatform.h"

#include <memory>

// Keeps all its state behind one pointer, which makes call order matter: initializeApplication
// creates the loop that runEventLoop runs, and buildWindow the window and view that loadPage,
// installMainMenu and activateAndShow use.
class GtkHostPlatform final : public HostPlatform {
public:
    GtkHostPlatform();
    ~GtkHostPlatform() override;

    DesktopPort& desktop() override;
    std::shared_ptr<TaskQueue> mainQueue() override;
    std::optional<std::string> missingPart() const override;
    bool initializeApplication() override;
    void setApplicationIcon(const std::string& path) override;
    WindowParts buildWindow(std::weak_ptr<HostEvents> events, std::weak_ptr<SchemeHandler> media) override;
    void loadPage(const std::string& html) override;
    void installMainMenu(const MenuModel& menu) override;
    void activateAndShow() override;
    void runEventLoop() override;

    struct State;

private:
    // State is incomplete here, so the constructor and destructor are defined where it is whole.
    std::unique_ptr<State> m_state;
};
