// The folder dialog on GTK 4.8: GTK's own file chooser dialog in folder mode (what GtkFileChooserNative
// shows outside a sandbox, used directly so that its keys can be guarded). GTK's dialogs have no
// message line under the title, so the message is shown as the dialog's title.
#include "platform/gtk/GtkFolderDialog.h"

#include <array>
#include <bitset>
#include <memory>
#include <utility>

#include <gdk/x11/gdkx.h>

namespace {

using FolderCallback = std::function<void(std::optional<std::string>)>;
constexpr size_t kKeycodes = 256;

struct FolderDialog {
    GtkWidget* dialog { nullptr };
    FolderCallback done;
    // Keys that were down when the dialog was shown. Their presses are the X server's auto-repeat of a
    // key meant for what was on screen before (the Escape that closed the previous dialog, still held
    // when the page asks again at once), and would otherwise answer this dialog unseen.
    std::bitset<kKeycodes> heldAtShow;
};

std::bitset<kKeycodes> keysDown(GtkWidget* widget)
{
    std::bitset<kKeycodes> down;
    GdkDisplay* display = gtk_widget_get_display(widget);
    // Only X11 repeats keys in the server; a Wayland compositor leaves repeating to the focused client.
    if (!GDK_IS_X11_DISPLAY(display))
        return down;
    std::array<char, kKeycodes / 8> map {};
    XQueryKeymap(gdk_x11_display_get_xdisplay(display), map.data());
    for (size_t code = 0; code < kKeycodes; ++code)
        down[code] = (static_cast<unsigned char>(map[code / 8]) >> (code % 8)) & 1;
    return down;
}

gboolean onKeyPressed(GtkEventControllerKey*, guint, guint keycode, GdkModifierType, gpointer data)
{
    auto* state = static_cast<FolderDialog*>(data);
    return keycode < kKeycodes && state->heldAtShow[keycode];
}

void onKeyReleased(GtkEventControllerKey*, guint, guint keycode, GdkModifierType, gpointer data)
{
    // Released once: a later press of that key is the user's own.
    if (keycode < kKeycodes)
        static_cast<FolderDialog*>(data)->heldAtShow[keycode] = false;
}

std::optional<std::string> chosenFolder(GtkFileChooser* chooser)
{
    g_autoptr(GFile) file = gtk_file_chooser_get_file(chooser);
    if (!file)
        return std::nullopt;
    // A location without a local path (a remote one) cannot be granted; it counts as no choice.
    g_autofree char* path = g_file_get_path(file);
    if (!path)
        return std::nullopt;
    return std::string(path);
}

void onResponse(GtkDialog* dialog, int response, gpointer data)
{
    // The state is released here, once; no later emission of this dialog may reach it.
    std::unique_ptr<FolderDialog> state(static_cast<FolderDialog*>(data));
    g_signal_handlers_disconnect_by_data(dialog, data);
    try {
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT)
            path = chosenFolder(GTK_FILE_CHOOSER(dialog));
        // The signal emission holds its own reference, so the window may be destroyed here.
        gtk_window_destroy(GTK_WINDOW(dialog));
        state->done(std::move(path));
    } catch (...) {
        // Nothing may unwind through GTK's signal emission.
    }
}

void guardHeldKeys(FolderDialog* state)
{
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), state);
    g_signal_connect(keys, "key-released", G_CALLBACK(onKeyReleased), state);
    gtk_widget_add_controller(state->dialog, keys);
    state->heldAtShow = keysDown(state->dialog);
}

} // namespace

void gtkChooseFolder(GtkWindow* parent, const std::string& message, const std::string& acceptLabel,
    std::function<void(std::optional<std::string>)> done)
{
    auto* state = new FolderDialog;
    state->done = std::move(done);
    state->dialog = gtk_file_chooser_dialog_new(message.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "_Cancel", GTK_RESPONSE_CANCEL, acceptLabel.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(state->dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(state->dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(state->dialog), parent != nullptr);
    // Closing the window answers the dialog (GTK_RESPONSE_DELETE_EVENT); the answer destroys it.
    gtk_window_set_hide_on_close(GTK_WINDOW(state->dialog), TRUE);
    g_signal_connect(state->dialog, "response", G_CALLBACK(onResponse), state);
    guardHeldKeys(state);
    gtk_window_present(GTK_WINDOW(state->dialog));
}
