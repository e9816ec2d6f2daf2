// The desktop services of the GTK 4 / WebKitGTK 6.0 seam: alert, about box, folder dialog, opening
// items, signals and the way out.
#include "platform/gtk/GtkFolderDialog.h"
#include "platform/gtk/GtkPlatformState.h"
#include "platform/gtk/GtkSignals.h"

#include <cstdio>
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

// Blocks the caller until the dialog sends a response by running a nested main loop. Timers,
// posted jobs and other sources of the default context still run meanwhile, so state they touch
// may have changed when this returns.
void GtkHostPlatform::State::runModalAlert(
    const std::string& message, const std::string& informative, const std::string& button)
{
    // GTK reads this parameter as a printf format, so the text goes in as an argument; a message
    // such as "50% full" would otherwise be misread.
    GtkWidget* dialog = gtk_message_dialog_new(
        window, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), message.c_str());
    g_autoptr(GMainLoop) nested = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(dialog, "response",
        G_CALLBACK(+[](GtkDialog*, int, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); }), nested);
    gtk_window_present(GTK_WINDOW(dialog));
    g_main_loop_run(nested);
    gtk_window_destroy(GTK_WINDOW(dialog));
}

void GtkHostPlatform::State::showAbout(
    WindowPort*, const std::string& name, const std::string& version, const std::string& comments)
{
    gtk_show_about_dialog(window, "program-name", name.c_str(), "version", version.c_str(), "logo-icon-name", "vellora",
        "comments", comments.c_str(), nullptr);
}

void GtkHostPlatform::State::chooseFolder(WindowPort*, const std::string& message, const std::string& acceptLabel,
    std::function<void(std::optional<std::string>)> done)
{
    gtkChooseFolder(window, message, acceptLabel, std::move(done));
}

void GtkHostPlatform::State::openPath(const std::string& path)
{
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree char* uri = g_file_get_uri(file);
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

void GtkHostPlatform::State::watchSignal(int signo, std::function<void()> handler)
{
    // The signal source gets only a raw pointer to the handler; a separate heap object for each
    // keeps that address valid when the container grows.
    signalHandlers.push_back(std::make_unique<std::function<void()>>(std::move(handler)));
    if (isJobSignal(signo)) {
        watchJobSignal(signo, signalHandlers.back().get());
        return;
    }
    g_unix_signal_add(
        signo,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Keeps the source installed, so a later signal runs the handler again. The call comes
            // from the main loop, not from signal context, so the handler may allocate and lock.
            return G_SOURCE_CONTINUE;
        },
        signalHandlers.back().get());
}

void GtkHostPlatform::State::exitProcess(int status)
{
    // Every way out passes here: a resize just before the end is kept.
    saveSize();
    // _exit skips atexit handlers, static destructors and the stdio flush, so buffered output
    // would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
