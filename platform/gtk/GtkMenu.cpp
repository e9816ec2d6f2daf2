// The application menu on GTK 4: the host's model as a menu bar, its keys as shortcuts that win over
// the page's own key handling, and each choice reported to the host's events.
#include "platform/gtk/GtkPlatformState.h"

#include <string>

namespace {

// Ties each menu entry's item, its action and, if it has an accelerator, its shortcut together by
// a name made from the command's number: command 3 gives "menu-3", reached as "app.menu-3".
// makeMenu builds the items; installMainMenu adds the actions and shortcuts. A click and a key
// thus activate the same action, which passes the command to the host's events. The window and its
// box must be built first.
std::string actionName(MenuCommand command) { return "menu-" + std::to_string(static_cast<int>(command)); }

// The caller owns the returned menu; each parent takes its own reference, so the local sections
// and items can be dropped.
GMenu* makeMenu(const Menu& menu)
{
    GMenu* model = g_menu_new();
    for (const auto& entries : menu.sections) {
        g_autoptr(GMenu) section = g_menu_new();
        for (const auto& entry : entries) {
            std::string detailed = "app." + actionName(entry.command);
            g_autoptr(GMenuItem) item = g_menu_item_new(entry.label.c_str(), detailed.c_str());
            // Only shows the key beside the label; the shortcut controller in installMainMenu acts
            // on it.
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
                // Each record has its own allocation, so the pointer given to the signal below
                // stays valid when the vector grows.
                state.menuActions.push_back(
                    std::make_unique<State::MenuAction>(State::MenuAction { &state, entry.command }));
                g_autoptr(GSimpleAction) action = g_simple_action_new(name.c_str(), nullptr);
                g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    auto* chosen = static_cast<State::MenuAction*>(data);
                    // Once the host's events are gone, the choice is dropped.
                    if (auto owner = chosen->state->events.lock())
                        owner->menuCommandChosen(chosen->command);
                }),
                    state.menuActions.back().get());
                // A command listed twice replaces its earlier action of the same name, with the
                // same effect.
                g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action));
                if (!entry.accelerator.empty())
                    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(shortcuts),
                        gtk_shortcut_new(gtk_shortcut_trigger_parse_string(entry.accelerator.c_str()),
                            gtk_named_action_new(("app." + name).c_str())));
            }
        }
    }
    gtk_widget_insert_action_group(GTK_WIDGET(state.window), "app", G_ACTION_GROUP(group));
    // The window takes over the controller, so it is not released here, unlike the group.
    gtk_widget_add_controller(GTK_WIDGET(state.window), shortcuts);

    GtkWidget* menuBar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(bar));
    gtk_box_prepend(GTK_BOX(state.box), menuBar);
    // The window grows by the menu bar, so the page keeps its content area.
    int barHeight = 0;
    // Takes the natural height at no set width (-1): a bar of 30 over a content height of 774 asks
    // for 804.
    gtk_widget_measure(menuBar, GTK_ORIENTATION_VERTICAL, -1, nullptr, &barHeight, nullptr, nullptr);
    gtk_window_set_default_size(state.window, state.contentWidth, state.contentHeight + barHeight);
}
