// The GTK 4 / WebKitGTK 6.0 implementation of the desktop seam: the application object, its icon
// and its event loop. The desktop services are in GtkDesktop.cpp, the window and web view in
// GtkWindow.cpp, the menu in GtkMenu.cpp, the main queue in GtkMainQueue.cpp.
#include "platform/gtk/GtkPlatform.h"

#include "platform/gtk/GtkPlatformState.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// The extension gives each frame its own message handler; it lies beside the binary. Without it the
// page's bridge would silently do nothing.
std::string extensionsDirectory() { return exeDirectory() + "/webext"; }
std::string extensionPath() { return extensionsDirectory() + "/libquarnwebext.so"; }

} // namespace

std::string gtkConfigDirectory() { return std::string(g_get_user_config_dir()) + "/Vellora"; }

GtkHostPlatform::GtkHostPlatform()
    : m_state(std::make_unique<State>())
{
}

GtkHostPlatform::~GtkHostPlatform() = default;

DesktopPort& GtkHostPlatform::desktop() { return *m_state; }

std::shared_ptr<TaskQueue> GtkHostPlatform::mainQueue() { return m_state->queue; }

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

void GtkHostPlatform::runEventLoop() { g_main_loop_run(m_state->loop); }
