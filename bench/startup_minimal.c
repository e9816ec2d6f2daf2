/* The floor for start-up: the smallest honest GTK 4 + WebKitGTK 6.0 program that does what the host
 * must do before the page's first request exists. It opens a window with a web view, loads the page
 * from a string as the host does, hands it a token once loaded, and prints CLOCK_MONOTONIC in
 * nanoseconds when the page's first request arrives, then ends.
 *
 *   startup_minimal PAGE.html
 */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <stdio.h>
#include <time.h>

static gboolean done;

static void on_message(WebKitUserContentManager* manager, JSCValue* value, gpointer data)
{
    (void)manager;
    (void)value;
    (void)data;
    if (done)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("first request %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fflush(stdout);
    done = TRUE;
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED)
        webkit_web_view_evaluate_javascript(view, "startProduction('0123456789abcdef')", -1, NULL, NULL, NULL,
            NULL, NULL);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: startup_minimal PAGE.html\n");
        return 2;
    }
    gtk_init();
    gchar* page = NULL;
    gsize length = 0;
    GError* error = NULL;
    if (!g_file_get_contents(argv[1], &page, &length, &error)) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "quarn", NULL);
    g_signal_connect(content, "script-message-received::quarn", G_CALLBACK(on_message), NULL);
    GtkWidget* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
    GBytes* bytes = g_bytes_new_take(page, length);
    webkit_web_view_load_bytes(WEBKIT_WEB_VIEW(view), bytes, "text/html", "UTF-8", NULL);
    g_bytes_unref(bytes);
    while (!done)
        g_main_context_iteration(NULL, TRUE);
    return 0;
}
