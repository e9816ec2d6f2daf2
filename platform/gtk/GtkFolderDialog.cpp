// The folder dialog on GTK 4.8: GtkFileChooserNative in folder mode. GTK's dialogs have no message
// line under the title, so the message is shown as the dialog's title.
#include "platform/gtk/GtkFolderDialog.h"

#include "platform/gtk/GObjectPtr.h"

#include <memory>
#include <utility>

namespace {

using FolderCallback = std::function<void(std::optional<std::string>)>;

struct FolderDialog {
    GObjectPtr<GtkFileChooserNative> native;
    FolderCallback done;
};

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

void onResponse(GtkNativeDialog* dialog, int response, gpointer data)
{
    // The dialog and the callback are released here, once: GTK answers a dialog exactly once.
    std::unique_ptr<FolderDialog> state(static_cast<FolderDialog*>(data));
    // The state is freed on return: no later emission of this dialog may reach it.
    g_signal_handlers_disconnect_by_data(dialog, data);
    try {
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT)
            path = chosenFolder(GTK_FILE_CHOOSER(dialog));
        // The signal emission holds its own reference, so the dialog may be released here.
        state->native.reset();
        state->done(std::move(path));
    } catch (...) {
        // Nothing may unwind through GTK's signal emission.
    }
}

} // namespace

void gtkChooseFolder(GtkWindow* parent, const std::string& message, const std::string& acceptLabel,
    std::function<void(std::optional<std::string>)> done)
{
    auto* state = new FolderDialog;
    state->done = std::move(done);
    state->native = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        message.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, acceptLabel.c_str(), "_Cancel"));
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(state->native.get());
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_native_dialog_set_modal(dialog, parent != nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), state);
    gtk_native_dialog_show(dialog);
}
