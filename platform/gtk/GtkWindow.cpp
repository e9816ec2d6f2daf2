// The window and the web view of the GTK 4 / WebKitGTK 6.0 seam: their ports, how they are built,
// what they report to the host's events, the page load and the window's saved size.
#include "platform/gtk/GtkMedia.h"
#include "platform/gtk/GtkPlatformState.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace {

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

// The window's size under its autosave name.
std::string sizeFile() { return gtkConfigDirectory() + "/KorvaneMainWindow.json"; }

} // namespace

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

class GtkWebViewPort final : public WebViewPort {
public:
    explicit GtkWebViewPort(WebKitWebView* view)
        : m_view(view)
    {
    }
    // A one-way message that the web process extension runs in the main frame: the engine's own
    // evaluate call sends each script's result back, a second message per bridge reply that wakes the
    // host while the page's next request is under way. A text a message cannot carry (not UTF-8, or with
    // a NUL) goes the engine's way.
    void evaluateScript(const std::string& script) override
    {
        // With a length given, the check also refuses a NUL.
        if (g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr)) {
            webkit_web_view_send_message_to_page(m_view,
                webkit_user_message_new("quarn-script", g_variant_new_string(script.c_str())), nullptr, nullptr,
                nullptr);
            return;
        }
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

// Made and ended here, where the window ports are whole types.
GtkHostPlatform::State::State() = default;
GtkHostPlatform::State::~State() = default;

bool GtkHostPlatform::State::restoreSize(int& width, int& height)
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
void GtkHostPlatform::State::saveSize()
{
    if (!view)
        return;
    int width = gtk_widget_get_width(GTK_WIDGET(view));
    int height = gtk_widget_get_height(GTK_WIDGET(view));
    if (width <= 0 || height <= 0)
        return;
    std::string folder = gtkConfigDirectory();
    g_mkdir_with_parents(folder.c_str(), 0700);
    std::string text = nlohmann::json { { "width", width }, { "height", height } }.dump();
    g_file_set_contents(sizeFile().c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

void GtkHostPlatform::State::scheduleSaveSize()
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
void GtkHostPlatform::State::loadPageText()
{
    pageLoads.pageTextRequested();
    g_autoptr(GBytes) bytes = g_bytes_new(pageHtml.data(), pageHtml.size());
    webkit_web_view_load_bytes(view, bytes, "text/html", "UTF-8", nullptr);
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

void GtkHostPlatform::activateAndShow()
{
    gtk_window_present(m_state->window);
    gtk_widget_grab_focus(GTK_WIDGET(m_state->view));
}
