// The GTK 4 / WebKitGTK 6.0 implementation of the desktop seam.
#include "platform/gtk/GtkPlatform.h"

#include "platform/PageLoadTracker.h"
#include "platform/gtk/GtkFolderDialog.h"
#include "platform/gtk/GtkMedia.h"
#include "platform/gtk/GtkSignals.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <deque>
#include <fstream>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit/webkit.h>

namespace {

// Posts to the GLib main loop. Every post adds one idle source that runs the oldest queued job, so
// jobs run in posting order whatever order GLib dispatches the sources in, and a nested loop (the
// modal alert) still runs jobs posted while it is up.
class GtkMainQueue final : public TaskQueue {
public:
    void post(Job job) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        auto* self = new std::weak_ptr<GtkMainQueue>(m_self);
        g_idle_add_full(G_PRIORITY_DEFAULT, runOne, self,
            [](gpointer data) { delete static_cast<std::weak_ptr<GtkMainQueue>*>(data); });
    }

    static std::shared_ptr<GtkMainQueue> make()
    {
        auto queue = std::make_shared<GtkMainQueue>();
        queue->m_self = queue;
        return queue;
    }

private:
    static gboolean runOne(gpointer data)
    {
        auto queue = static_cast<std::weak_ptr<GtkMainQueue>*>(data)->lock();
        if (!queue)
            return G_SOURCE_REMOVE;
        Job job;
        {
            std::lock_guard lock(queue->m_mutex);
            if (queue->m_jobs.empty())
                return G_SOURCE_REMOVE;
            job = std::move(queue->m_jobs.front());
            queue->m_jobs.pop_front();
        }
        job();
        return G_SOURCE_REMOVE;
    }

    std::mutex m_mutex;
    std::deque<Job> m_jobs;
    std::weak_ptr<GtkMainQueue> m_self;
};

std::string exeDirectory()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return ".";
    std::string path(buffer, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string configDirectory() { return std::string(g_get_user_config_dir()) + "/Vellora"; }

class GtkWindowPort final : public WindowPort {
public:
    explicit GtkWindowPort(GtkWindow* window)
        : m_window(window)
    {
    }
    void present(const std::string& activationToken) override
    {
        gtk_widget_set_visible(GTK_WIDGET(m_window), TRUE);
        gtk_window_unminimize(m_window);
        if (!activationToken.empty())
            gtk_window_set_startup_id(m_window, activationToken.c_str());
        gtk_window_present(m_window);
    }
    void minimize() override { gtk_window_minimize(m_window); }
    void close() override { gtk_window_close(m_window); }

private:
    GtkWindow* m_window;
};

const char* editingCommandName(EditingCommand command)
{
    switch (command) {
    case EditingCommand::Undo:
        return WEBKIT_EDITING_COMMAND_UNDO;
    case EditingCommand::Redo:
        return WEBKIT_EDITING_COMMAND_REDO;
    case EditingCommand::Cut:
        return WEBKIT_EDITING_COMMAND_CUT;
    case EditingCommand::Copy:
        return WEBKIT_EDITING_COMMAND_COPY;
    case EditingCommand::Paste:
        return WEBKIT_EDITING_COMMAND_PASTE;
    case EditingCommand::SelectAll:
        return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    }
    return WEBKIT_EDITING_COMMAND_SELECT_ALL;
}

class GtkWebViewPort final : public WebViewPort {
public:
    explicit GtkWebViewPort(WebKitWebView* view)
        : m_view(view)
    {
    }
    void evaluateScript(const std::string& script) override
    {
        webkit_web_view_evaluate_javascript(
            m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    void runEditingCommand(EditingCommand command) override
    {
        webkit_web_view_execute_editing_command(m_view, editingCommandName(command));
    }

private:
    WebKitWebView* m_view;
};

} // namespace

struct GtkHostPlatform::State final : public DesktopPort {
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

    // ---- DesktopPort ----
    void runModalAlert(const std::string& message, const std::string& informative, const std::string& button) override
    {
        GtkWidget* dialog = gtk_message_dialog_new(
            window, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        gtk_window_set_title(GTK_WINDOW(dialog), message.c_str());
        g_autoptr(GMainLoop) nested = g_main_loop_new(nullptr, FALSE);
        g_signal_connect(dialog, "response",
            G_CALLBACK(+[](GtkDialog*, int, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); }),
            nested);
        gtk_window_present(GTK_WINDOW(dialog));
        g_main_loop_run(nested);
        gtk_window_destroy(GTK_WINDOW(dialog));
    }

    void showAbout(WindowPort*, const std::string& name, const std::string& comments) override
    {
        gtk_show_about_dialog(
            window, "program-name", name.c_str(), "logo-icon-name", "vellora", "comments", comments.c_str(), nullptr);
    }

    void chooseFolder(WindowPort*, const std::string& message, const std::string& acceptLabel,
        std::function<void(std::optional<std::string>)> done) override
    {
        gtkChooseFolder(window, message, acceptLabel, std::move(done));
    }

    void openPath(const std::string& path) override
    {
        g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
        g_autofree char* uri = g_file_get_uri(file);
        g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
    }

    void watchSignal(int signo, std::function<void()> handler) override
    {
        signalHandlers.push_back(std::make_unique<std::function<void()>>(std::move(handler)));
        if (isJobSignal(signo)) {
            watchJobSignal(signo, signalHandlers.back().get());
            return;
        }
        g_unix_signal_add(
            signo,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_CONTINUE;
            },
            signalHandlers.back().get());
    }

    void exitProcess(int status) override
    {
        // Every way out passes here: a resize just before the end is kept.
        saveSize();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }

    // ---- Window size, kept in the user's config folder under the window's autosave name ----
    static std::string sizeFile() { return configDirectory() + "/KorvaneMainWindow.json"; }

    static bool restoreSize(int& width, int& height)
    {
        std::ifstream in(sizeFile());
        if (!in)
            return false;
        auto saved = nlohmann::json::parse(in, nullptr, false);
        if (!saved.is_object() || !saved["width"].is_number_integer() || !saved["height"].is_number_integer())
            return false;
        width = std::max(saved["width"].get<int>(), 960);
        height = std::max(saved["height"].get<int>(), 614);
        return true;
    }

    // The saved size is the web view's, the page's content area; the menu bar comes on top of it.
    void saveSize()
    {
        if (!view)
            return;
        int width = gtk_widget_get_width(GTK_WIDGET(view));
        int height = gtk_widget_get_height(GTK_WIDGET(view));
        if (width <= 0 || height <= 0)
            return;
        std::string folder = configDirectory();
        g_mkdir_with_parents(folder.c_str(), 0700);
        std::string text = nlohmann::json { { "width", width }, { "height", height } }.dump();
        g_file_set_contents(sizeFile().c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
    }

    void scheduleSaveSize()
    {
        if (saveSizeSource)
            return;
        saveSizeSource = g_timeout_add(
            200,
            [](gpointer data) -> gboolean {
                auto* state = static_cast<State*>(data);
                state->saveSizeSource = 0;
                state->saveSize();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // The whole text with its length: a NUL byte in it is page content, not its end.
    void loadPageText()
    {
        pageLoads.pageTextRequested();
        g_autoptr(GBytes) bytes = g_bytes_new(pageHtml.data(), pageHtml.size());
        webkit_web_view_load_bytes(view, bytes, "text/html", "UTF-8", nullptr);
    }
};

GtkHostPlatform::GtkHostPlatform()
    : m_state(std::make_unique<State>())
{
}

GtkHostPlatform::~GtkHostPlatform() = default;

DesktopPort& GtkHostPlatform::desktop() { return *m_state; }

std::shared_ptr<TaskQueue> GtkHostPlatform::mainQueue() { return m_state->queue; }

namespace {

// The extension gives each frame its own message handler; it lies beside the binary. Without it the
// page's bridge would silently do nothing.
std::string extensionsDirectory() { return exeDirectory() + "/webext"; }
std::string extensionPath() { return extensionsDirectory() + "/libquarnwebext.so"; }

} // namespace

std::optional<std::string> GtkHostPlatform::missingPart() const
{
    struct stat info;
    std::string extension = extensionPath();
    if (::stat(extension.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(extension.c_str(), R_OK) != 0)
        return extension;
    return std::nullopt;
}

bool GtkHostPlatform::initializeApplication()
{
    g_set_prgname("Vellora");
    g_set_application_name("Vellora");
    if (!gtk_init_check())
        return false;
    webkit_web_context_set_web_process_extensions_directory(
        webkit_web_context_get_default(), extensionsDirectory().c_str());
    m_state->loop = g_main_loop_new(nullptr, FALSE);
    return true;
}

void GtkHostPlatform::setApplicationIcon(const std::string& path)
{
    // GTK 4 takes window icons by name from the icon theme: the icon's folder joins the search path,
    // where the named icon (vellora.svg or .png beside the .icns) is found.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    std::string folder = path.substr(0, path.rfind('/'));
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), folder.c_str());
    gtk_window_set_default_icon_name("vellora");
}

namespace {

GtkWindow* makeWindow(int width, int height)
{
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    // Closing hides the window; the host keeps it until the process ends.
    gtk_window_set_hide_on_close(window, TRUE);
    gtk_window_set_title(window, "Vellora");
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_deletable(window, TRUE);
    gtk_window_set_default_size(window, width, height);
    return window;
}

// An ephemeral session: the page keeps nothing on disk between starts.
WebKitWebView* makeWebView(std::weak_ptr<SchemeHandler> media)
{
    g_autoptr(WebKitNetworkSession) session = webkit_network_session_new_ephemeral();
    g_autoptr(WebKitUserContentManager) contentManager = webkit_user_content_manager_new();
    WebKitWebContext* context = webkit_web_context_get_default();
    gtkInstallMedia(context, contentManager, std::move(media));
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, "user-content-manager",
        contentManager, "web-context", context, nullptr));
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    // The smallest content area the page is laid out for.
    gtk_widget_set_size_request(GTK_WIDGET(view), 960, 614);
    return view;
}

NavigationKind navigationKind(WebKitNavigationAction* action)
{
    switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
        return NavigationKind::Reload;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
        return NavigationKind::BackForward;
    default:
        return NavigationKind::Other;
    }
}

gboolean decidePolicy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, GtkHostPlatform::State* state);
void loadChanged(WebKitWebView*, WebKitLoadEvent event, GtkHostPlatform::State* state);
gboolean userMessageReceived(WebKitWebView*, WebKitUserMessage* message, GtkHostPlatform::State* state);
gboolean closeRequested(GtkWindow*, GtkHostPlatform::State* state);

} // namespace

WindowParts GtkHostPlatform::buildWindow(std::weak_ptr<HostEvents> events, std::weak_ptr<SchemeHandler> media)
{
    State& state = *m_state;
    state.events = std::move(events);
    State::restoreSize(state.contentWidth, state.contentHeight);
    state.window = makeWindow(state.contentWidth, state.contentHeight);
    state.view = makeWebView(std::move(media));
    state.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(state.box), GTK_WIDGET(state.view));
    gtk_window_set_child(state.window, state.box);

    g_signal_connect(state.view, "decide-policy", G_CALLBACK(decidePolicy), &state);
    g_signal_connect(state.view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer data) -> GtkWidget* {
            if (auto owner = static_cast<State*>(data)->events.lock())
                owner->createWebView();
            return nullptr;
        }),
        &state);
    g_signal_connect(state.view, "load-changed", G_CALLBACK(loadChanged), &state);
    g_signal_connect(state.view, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) -> gboolean {
            static_cast<State*>(data)->pageLoads.mainFrameLoadFailed();
            return FALSE;
        }),
        &state);
    g_signal_connect(state.view, "user-message-received", G_CALLBACK(userMessageReceived), &state);
    g_signal_connect(state.window, "close-request", G_CALLBACK(closeRequested), &state);
    auto sizeChanged
        = G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { static_cast<State*>(data)->scheduleSaveSize(); });
    g_signal_connect(state.window, "notify::default-width", sizeChanged, &state);
    g_signal_connect(state.window, "notify::default-height", sizeChanged, &state);

    state.windowPort = std::make_unique<GtkWindowPort>(state.window);
    state.webPort = std::make_unique<GtkWebViewPort>(state.view);
    gtk_window_set_focus(state.window, GTK_WIDGET(state.view));
    return { state.windowPort.get(), state.webPort.get() };
}

namespace {

gboolean decidePolicy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, GtkHostPlatform::State* state)
{
    auto owner = state->events.lock();
    if (!owner || type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The engine does not tell whether a navigation is for the main frame or a subframe; a new-window
    // action has no target frame at all.
    NavigationTarget target = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationTarget::NoFrame
                                                                                    : NavigationTarget::UnknownFrame;
    if (owner->decidePolicyForNavigationAction(uri ? uri : "", target)) {
        state->pageLoads.navigationAllowed(navigationKind(action));
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void loadChanged(WebKitWebView*, WebKitLoadEvent event, GtkHostPlatform::State* state)
{
    if (event == WEBKIT_LOAD_STARTED) {
        state->pageLoads.mainFrameLoadStarted();
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto finish = state->pageLoads.mainFrameLoadFinished();
    if (finish.handToken) {
        if (auto owner = state->events.lock())
            owner->didFinishNavigation();
    }
    if (finish.loadPageText)
        state->loadPageText();
}

// The extension sends each frame's posts as "quarn" messages with (body, is main frame).
gboolean userMessageReceived(WebKitWebView*, WebKitUserMessage* message, GtkHostPlatform::State* state)
{
    if (g_strcmp0(webkit_user_message_get_name(message), "quarn") != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)")))
        return TRUE;
    const char* body = nullptr;
    gboolean fromMainFrame = FALSE;
    g_variant_get(parameters, "(&sb)", &body, &fromMainFrame);
    if (auto owner = state->events.lock())
        owner->didReceiveScriptMessage(body ? body : "", fromMainFrame);
    return TRUE;
}

gboolean closeRequested(GtkWindow*, GtkHostPlatform::State* state)
{
    state->saveSize();
    auto owner = state->events.lock();
    if (!owner)
        return FALSE;
    return owner->windowCloseRequested() ? FALSE : TRUE;
}

} // namespace

void GtkHostPlatform::loadPage(const std::string& html)
{
    m_state->pageHtml = html;
    m_state->loadPageText();
}

namespace {

std::string actionName(MenuCommand command) { return "menu-" + std::to_string(static_cast<int>(command)); }

GMenu* makeMenu(const Menu& menu)
{
    GMenu* model = g_menu_new();
    for (const auto& entries : menu.sections) {
        g_autoptr(GMenu) section = g_menu_new();
        for (const auto& entry : entries) {
            std::string detailed = "app." + actionName(entry.command);
            g_autoptr(GMenuItem) item = g_menu_item_new(entry.label.c_str(), detailed.c_str());
            if (!entry.accelerator.empty())
                g_menu_item_set_attribute(item, "accel", "s", entry.accelerator.c_str());
            g_menu_append_item(section, item);
        }
        g_menu_append_section(model, nullptr, G_MENU_MODEL(section));
    }
    return model;
}

} // namespace

void GtkHostPlatform::installMainMenu(const MenuModel& menu)
{
    State& state = *m_state;
    g_autoptr(GSimpleActionGroup) group = g_simple_action_group_new();
    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    // Menu keys win over the page's own key handling, as menu key equivalents do.
    gtk_event_controller_set_propagation_phase(shortcuts, GTK_PHASE_CAPTURE);
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(shortcuts), GTK_SHORTCUT_SCOPE_GLOBAL);
    g_autoptr(GMenu) bar = g_menu_new();
    for (const auto& submenu : menu) {
        g_autoptr(GMenu) model = makeMenu(submenu);
        g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(model));
        for (const auto& entries : submenu.sections) {
            for (const auto& entry : entries) {
                std::string name = actionName(entry.command);
                state.menuActions.push_back(
                    std::make_unique<State::MenuAction>(State::MenuAction { &state, entry.command }));
                g_autoptr(GSimpleAction) action = g_simple_action_new(name.c_str(), nullptr);
                g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    auto* chosen = static_cast<State::MenuAction*>(data);
                    if (auto owner = chosen->state->events.lock())
                        owner->menuCommandChosen(chosen->command);
                }),
                    state.menuActions.back().get());
                g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action));
                if (!entry.accelerator.empty())
                    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(shortcuts),
                        gtk_shortcut_new(gtk_shortcut_trigger_parse_string(entry.accelerator.c_str()),
                            gtk_named_action_new(("app." + name).c_str())));
            }
        }
    }
    gtk_widget_insert_action_group(GTK_WIDGET(state.window), "app", G_ACTION_GROUP(group));
    gtk_widget_add_controller(GTK_WIDGET(state.window), shortcuts);

    GtkWidget* menuBar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(bar));
    gtk_box_prepend(GTK_BOX(state.box), menuBar);
    // The window grows by the menu bar, so the page keeps its content area.
    int barHeight = 0;
    gtk_widget_measure(menuBar, GTK_ORIENTATION_VERTICAL, -1, nullptr, &barHeight, nullptr, nullptr);
    gtk_window_set_default_size(state.window, state.contentWidth, state.contentHeight + barHeight);
}

void GtkHostPlatform::activateAndShow()
{
    gtk_window_present(m_state->window);
    gtk_widget_grab_focus(GTK_WIDGET(m_state->view));
}

void GtkHostPlatform::runEventLoop() { g_main_loop_run(m_state->loop); }
