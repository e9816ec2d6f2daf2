// From the command line to the event loop.
#include "host/Startup.h"

#include "base/FileText.h"
#include "base/HostLog.h"
#include "base/Paths.h"
#include "base/RandomBytes.h"
#include "base/Utf8.h"
#include "host/InstanceLock.h"
#include "host/QuarnHost.h"
#include "media/QuarnMediaSchemeHandler.h"
#include "platform/HostPlatform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Empty parts are kept for the callers to skip: "/a//b" gives "", "a", "", "b". A trailing "/"
// adds no part, and an empty path gives none.
std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(path);
    while (std::getline(stream, part, '/'))
        parts.push_back(part);
    return parts;
}

// Works on the text alone: "/opt/app/page.html" gives "/opt/app", "/opt" gives "/", and a bare
// name gives "", which joinPath() then receives as the folder.
std::string deletingLastComponent(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// mkdir -p. With exactMode every folder it creates gets `mode` exactly; otherwise `mode` less the
// umask, as mkdir gives it.
bool createDirectories(const std::string& path, mode_t mode, bool exactMode)
{
    if (path.empty())
        return false;
    // Starting from "/" or "" keeps an absolute path absolute and a relative one relative to the
    // working directory.
    std::string built = path[0] == '/' ? "/" : "";
    for (const auto& part : splitPath(path)) {
        if (part.empty())
            continue;
        built = joinPath(built, part);
        // Folders that already exist are passed over, so their permissions stay as they are even
        // with exactMode.
        if (isDirectoryPath(built))
            continue;
        // EEXIST is tolerated because another process may create the folder between the test and
        // mkdir; the test below then tells a folder from a file of that name.
        if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (!isDirectoryPath(built))
            return false;
        // mkdir takes the umask off the mode, so only a chmod afterwards can give exactly the bits
        // asked for.
        if (exactMode)
            ::chmod(built.c_str(), mode);
    }
    return isDirectoryPath(path);
}

// The regular-file test matters because access() with X_OK also succeeds on a searchable
// directory. stat() follows links, so a link to an interpreter is accepted.
bool isExecutableFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Follows links, so a dangling link counts as absent.
bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// An unreadable file and one that is not valid UTF-8 give the same empty result; the caller cannot
// tell them apart.
std::optional<std::string> readUtf8File(const std::string& path)
{
    auto text = readWholeFile(path);
    if (!text || !isValidUtf8(*text))
        return std::nullopt;
    return text;
}

// The pattern must hold exactly one int conversion such as %d. Text beyond 255 characters is cut
// off.
std::string format(const char* pattern, int value)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

} // namespace

std::string homeDirectory()
{
    // An empty HOME counts as unset. When the password database has no entry either, "/" is the
    // last resort, so the result is never null.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (struct passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

// Purely textual: no link is read and the path need not exist. With HOME=/srv/u, "~/media/./x/"
// becomes "/srv/u/media/x". Null is treated as an empty argument, which gives an empty result.
std::string absPath(const char* argument)
{
    std::string path = argument ? argument : "";
    if (!path.empty() && path[0] == '~') {
        auto slash = path.find('/');
        // For "~name/x" the slash is at 5, so four characters from index 1 give "name". An unknown
        // user leaves the text unchanged, and it is then handled as a relative path.
        std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::string rest = slash == std::string::npos ? "" : path.substr(slash);
        if (user.empty())
            path = homeDirectory() + rest;
        else if (struct passwd* entry = ::getpwnam(user.c_str()); entry && entry->pw_dir)
            path = std::string(entry->pw_dir) + rest;
    }
    // Decided after the "~" expansion, so that an expanded home path counts as absolute.
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> kept;
    for (const auto& part : splitPath(path)) {
        if (part.empty() || part == ".")
            continue;
        // In an absolute path ".." removes the part before it and is dropped at the root:
        // "/a/../../b" gives "/b". In a relative path it is kept, as the folder it starts from is
        // not known here.
        if (part == ".." && absolute) {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            result += "/";
        result += kept[i];
    }
    // A relative path made only of "." and empty parts, such as "./.", has lost everything by now;
    // it still has to name the current folder rather than become empty.
    if (result.empty() && !path.empty() && !absolute)
        return path == "." || path.find_first_not_of("./") == std::string::npos ? "." : path;
    return result;
}

// Sixteen random bytes, of which six bits are overwritten to mark a version 4 UUID, leaving 122
// random ones. makeHost() builds the bridge token from this, so a failed random source ends the
// process instead of yielding a guessable value.
std::string newUUIDString()
{
    unsigned char bytes[16];
    if (!fillRandomBytes(bytes, sizeof bytes))
        std::abort(); // the kernel's random source is always there on a supported system
    // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xFF
    // becomes 0x4F in the first and 0xBF in the second.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
        bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
        bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// A variable of the environment this process was started with. The toolkit's library takes the
// launch's activation token out of the environment as soon as it is loaded, before main(); the
// environment as the process received it is still there to read.
static std::optional<std::string> startEnvironmentValue(const std::string& name)
{
    std::optional<std::string> environment = readWholeFile("/proc/self/environ");
    if (!environment)
        return std::nullopt;
    const std::string& text = *environment;
    std::string prefix = name + "=";
    // Entries are separated by NUL bytes. Comparing only at the start of an entry, with the "="
    // included, keeps a longer name or another variable's value from matching. In "A=1\0B=22" a
    // search for B fails at 0, matches at 4 and returns the two characters from 6. A variable set
    // to nothing gives an empty string, not an absent one.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0)
            return text.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return std::nullopt;
}

// Compares device and inode, so different path names for one file still match. False as well when
// the process is gone or its exe link may not be read.
bool isSameExecutable(int pid)
{
    struct stat mine, theirs;
    std::string theirExe = "/proc/" + std::to_string(pid) + "/exe";
    return ::stat("/proc/self/exe", &mine) == 0 && ::stat(theirExe.c_str(), &theirs) == 0
        && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

namespace {

struct LaunchPaths {
    std::string python, backend, page, dataDir, supervisor;
};

// The four paths of the command line, checked; the exit status when they cannot be used.
std::optional<int> readLaunchPaths(int argc, char** argv, LaunchPaths& paths)
{
    if (argc != 5) {
        std::fputs("usage: KorvaneHost <python> <backend_prod.py> <page.html> <data dir>\n", stderr);
        return 2;
    }
    paths.python = absPath(argv[1]);
    paths.backend = absPath(argv[2]);
    paths.page = absPath(argv[3]);
    paths.dataDir = absPath(argv[4]);
    // The supervisor has no argument of its own: it must lie in the same folder as the backend
    // script.
    paths.supervisor = joinPath(deletingLastComponent(paths.backend), "supervisor.py");
    if (!isExecutableFile(paths.python) || !exists(paths.backend) || !exists(paths.page) || !exists(paths.supervisor)) {
        std::fputs("missing python, backend, page or supervisor\n", stderr);
        return 2;
    }
    // Comes after the other checks, so a wrong command line creates nothing. Mode 0700 keeps a new
    // data folder to its user.
    if (!isDirectoryPath(paths.dataDir) && !createDirectories(paths.dataDir, 0700, true)) {
        std::fputs("data directory cannot be created\n", stderr);
        return 2;
    }
    return std::nullopt;
}

// Takes the instance lock; when another host holds it, hands it this launch's activation token,
// raises it and gives the exit status of this launch.
std::optional<int> raiseRunningInstance(const std::string& dataDir)
{
    int32_t otherPid = 0;
    switch (acquireInstanceLock(dataDir, &otherPid)) {
    case -1:
        std::fputs("cannot open the instance lock\n", stderr);
        return 2;
    case 1:
        hostLog(format("second launch: instance pid %d already running; raising it", otherPid));
        // SIGUSR2 ends a process that does not handle it, and the recorded pid may since belong to
        // another program, hence the executable check. A pid of 0 or below would make kill()
        // address a whole group of processes.
        if (otherPid > 0 && isSameExecutable(otherPid)) {
            auto wayland = startEnvironmentValue("XDG_ACTIVATION_TOKEN");
            auto x11 = startEnvironmentValue("DESKTOP_STARTUP_ID");
            // Left before the signal is sent, because _raiseWindow() in the other process takes
            // the token as soon as it handles the raise.
            if (auto token = launchActivationToken(wayland ? wayland->c_str() : nullptr, x11 ? x11->c_str() : nullptr))
                leaveRaiseToken(dataDir, *token);
            ::kill(otherPid, SIGUSR2);
        }
        std::printf("already running (pid %d); raised\n", otherPid);
        return 0;
    default:
        return std::nullopt;
    }
}

// The run root lives in the user's data folder, beside the data Vellora keeps for the user.
std::string makeRunRoot()
{
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask; the default below
    // the home folder is used instead.
    const char* xdgData = std::getenv("XDG_DATA_HOME");
    std::string dataHome
        = (xdgData && xdgData[0] == '/') ? std::string(xdgData) : joinPath(homeDirectory(), ".local/share");
    std::string runRoot = joinPath(dataHome, "Vellora/runs");
    // Default permissions, as any new folder of the user's gets them: the umask decides.
    createDirectories(runRoot, 0777, false);
    // The canonical path is preferred; the plain one stands in when it cannot be resolved.
    return QuarnHost::_realpath(runRoot).value_or(runRoot);
}

std::shared_ptr<QuarnHost> makeHost(HostPlatform& platform, const LaunchPaths& paths)
{
    auto host = QuarnHost::create(platform.mainQueue(), &platform.desktop());
    host->pythonPath = paths.python;
    host->backendPath = paths.backend;
    host->supervisorPath = paths.supervisor;
    host->dataDir = paths.dataDir;
    // Two UUIDs joined, 72 characters. It must be set before the page loads, since
    // didFinishNavigation() hands it to the page's script.
    host->token = newUUIDString() + newUUIDString();
    host->runRoot = makeRunRoot();
    return host;
}

bool startBackend(QuarnHost& host)
{
    // The backend's settings, profiles, recent list and log all sit in this data folder, the one
    // the instance lock is taken for.
    const std::string& dataDir = host.dataDir;
    std::vector<std::string> backendArgs = {
        "--settings",
        joinPath(dataDir, "backend-settings.json"),
        "--profiles",
        joinPath(dataDir, "backend-profiles.json"),
        "--recent",
        joinPath(dataDir, "backend-recent.json"),
    };
    return host._startBackend(backendArgs, joinPath(dataDir, "backend.log"));
}

// The window, its web view and the media scheme, wired to the host through the seam.
void wireWindow(HostPlatform& platform, const std::shared_ptr<QuarnHost>& host)
{
    // The host owns the media handler and the handler owns this callback; a strong pointer in it
    // would be a cycle that keeps the host alive. Once the host is gone, a request is dropped and
    // its completion is not called.
    std::weak_ptr<QuarnHost> weakHost = host;
    host->mediaScheme = std::make_shared<QuarnMediaSchemeHandler>(
        host, [weakHost](const Json& request, BackendCompletion completion) {
            if (auto strong = weakHost.lock())
                strong->_ioSend(request, std::move(completion));
        });
    WindowParts parts = platform.buildWindow(host, host->mediaScheme);
    host->window = parts.window;
    host->web = parts.web;
}

} // namespace

int velloraMain(int argc, char** argv, HostPlatform& platform)
{
    // Writing to a pipe whose reader has exited then fails with EPIPE instead of ending the host.
    std::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_NAME, "Vellora", 0, 0, 0);

    LaunchPaths paths;
    if (auto status = readLaunchPaths(argc, argv, paths))
        return *status;
    // Set once the data folder is known to exist and before raiseRunningInstance(), which already
    // logs.
    gLogPath = joinPath(paths.dataDir, "host.log");

    // A later launch raises this one with SIGUSR2; the watch is in place before the lock is taken,
    // so a racing second launch can never end this process with the signal's default action.
    platform.desktop().watchSignal(SIGUSR2, [] {
        // Still null until the host is made below; a raise that arrives earlier does nothing.
        if (gSigHost)
            gSigHost->_raiseWindow();
    });
    if (auto status = raiseRunningInstance(paths.dataDir))
        return *status;
    hostLog(format("start pid %d", static_cast<int>(::getpid())));

    if (auto missing = platform.missingPart()) {
        std::string message = "installation incomplete: " + *missing + " is missing";
        hostLog(message);
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    if (!platform.initializeApplication()) {
        std::fputs("cannot open the display\n", stderr);
        return 2;
    }
    // The icon is found from the page, two levels up: "/opt/app/web/page.html" leads to
    // "/opt/app/resources/Vellora.icns".
    platform.setApplicationIcon(
        joinPath(deletingLastComponent(deletingLastComponent(paths.page)), "resources/Vellora.icns"));

    auto host = makeHost(platform, paths);
    // From here on a raise reaches the host, though _raiseWindow() has nothing to present until
    // wireWindow() sets the window.
    gSigHost = host;
    if (!startBackend(*host)) {
        std::fputs("backend could not start; see host.log\n", stderr);
        return 1;
    }
    host->_grantRememberedAtStart();
    wireWindow(platform, host);
    // Must precede loadPage(): while allowedURL is unset, the navigation policy refuses every
    // main-frame load.
    host->allowedURL = "about:blank";

    auto html = readUtf8File(paths.page);
    if (!html) {
        std::fputs("page read failed\n", stderr);
        return 2;
    }
    platform.loadPage(*html);
    platform.installMainMenu(QuarnHost::menuModel());
    // The SIGTERM watch acts on gSigHost, so it is installed after that is set.
    installSigtermQuit();
    platform.activateAndShow();
    platform.runEventLoop();
    // Read only after the loop has ended, so a status set during the run is the one returned.
    return gExitCode;
}
