// The one host object: every piece of host state and the operations of all subsystems.
// Fields are declared here once; each subsystem folder defines the operations that belong to it
// (bridge/: page messages and the ledger, backend/: the child and its channel and the shutdown,
// grants/: folders, media/: the quarnmedia handler, host/: start-up, navigation, token, menu).
//
// Threads: every field is main-thread state. The backend channel's own state lives in the channel
// and is touched by one exchange at a time, on ioQueue or (a lone request) on the main thread; the
// host sets `channel` on the main thread before the first request is queued, and jobs on ioQueue
// hold it weakly.
#pragma once

#include "backend/BackendChannel.h"
#include "base/Paths.h"
#include "base/TaskQueue.h"
#include "bridge/RequestLedger.h"
#include "platform/Desktop.h"
#include "platform/HostEvents.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

using Json = nlohmann::json;

// Completion of a backend request: exactly one of reply (a JSON object) and error is present.
// Runs once, on the main thread, never inside the _ioSend() call that queued it.
using BackendCompletion = std::function<void(std::optional<Json> reply, std::optional<std::string> error)>;

class ChildProcess;
class QuarnMediaSchemeHandler;

// Waits of the shutdown sequence.
struct ShutdownSettings {
    double childWait { 15.0 };
    double afterKillWait { 5.0 };
    unsigned pollMicroseconds { 100000 };
};

enum class TerminateReply { Now, Later };

class QuarnHost final : public HostEvents, public std::enable_shared_from_this<QuarnHost> {
public:
    static std::shared_ptr<QuarnHost> create(std::shared_ptr<TaskQueue> mainQueue, DesktopPort* desktop);
    ~QuarnHost() override;

    // ---- Fields, by the room that owns them ----

    // The seam and the shell (host/): the main queue every completion comes back on, the desktop,
    // the window and its page, the token and the page's URL, and what start-up found.
    std::shared_ptr<TaskQueue> mainQueue;
    DesktopPort* desktop { nullptr };
    WindowPort* window { nullptr };
    WebViewPort* web { nullptr };
    bool windowClosed { false };
    std::optional<std::string> token;
    std::optional<std::string> allowedURL;
    std::string dataDir;
    std::string pythonPath;
    std::string backendPath;
    std::string supervisorPath;
    std::string runRoot;

    // The page bridge (bridge/).
    RequestLedger ledger;
    uint64_t pendingCount { 0 };

    // The backend (backend/): the child, the line to it over the child's pipes (or a scripted one in
    // tests), the io queue its exchanges run on, and the shutdown sequence.
    std::shared_ptr<ChildProcess> task;
    std::shared_ptr<BackendChannel> channel;
    std::shared_ptr<SerialQueue> ioQueue;
    ChannelSettings channelSettings;
    // Requests serialised and not yet sent, while others are in hand (on ioQueue or, a lone one, on
    // the main thread); and the completions of all requests sent or waiting, in order (they never
    // leave the main thread).
    std::vector<std::string> ioOutbox;
    std::deque<BackendCompletion> ioAwaiting;
    bool ioInHand { false };
    ShutdownSettings shutdownSettings;
    bool closing { false };
    bool shutdownStarted { false };
    bool shutdownDone { false };
    bool terminatePending { false };
    bool unexpectedHandled { false };

    // The folder grants (grants/).
    std::optional<std::string> grantedOutput;
    std::optional<std::string> grantedRun;
    // The folders the granted paths named at the grant (see _grantedFolder).
    std::optional<FolderIdentity> grantedOutputIdentity;
    std::optional<FolderIdentity> grantedRunIdentity;
    bool chooserOpen { false };
    // Which dialog is the open one: an answer that comes from any other is stale and dropped.
    uint64_t chooserTicket { 0 };

    // The quarnmedia handler (media/).
    std::shared_ptr<QuarnMediaSchemeHandler> mediaScheme;

    // ---- Host shell ----
    // A later launch asks this one to come to the front (host/QuarnHost.cpp).
    void _raiseWindow();
    // The application menu: its items and keys, and what each runs (host/Menu.cpp).
    static MenuModel menuModel();
    void menuCommandChosen(MenuCommand command) override;

    // ---- Host shell: navigation and token hand-over (host/Navigation.cpp) ----
    bool decidePolicyForNavigationAction(const std::string& url, NavigationTarget target) override;
    // A request for a new window (window.open, target=_blank): always refused.
    void createWebView() override;
    void didFinishNavigation() override;

    // ---- Page bridge (bridge/) ----
    // A message posted to the "quarn" handler: its body as JSON text, and whether the sending frame
    // is the page's main frame.
    void didReceiveScriptMessage(const std::string& bodyJson, bool fromMainFrame) override;
    static bool _isValidRequestId(const Json& value);
    void _completeRequest(const std::optional<std::string>& requestId, bool tracked, Json reply);
    void _deliverObject(const Json& object);

    // ---- Backend channel (backend/) ----
    bool _startBackend(const std::vector<std::string>& extraArgs, const std::optional<std::string>& stderrPath);
    void _taskEnded(int status);
    void _ioSend(const Json& request, BackendCompletion completion);
    // Sends every request in ioOutbox: a lone one from the main thread when the channel can, else all
    // by ioQueue at once (main thread).
    void _ioHandOver();
    // The outcomes of the next requests in ioAwaiting's order; `last` ends what ioQueue had in hand.
    void _ioAnswered(std::vector<ExchangeResult> outcomes, bool last);
    void _beginShutdown(const std::string& reason);
    bool _waitForChild(pid_t pid, double seconds) const;
    void _shutdownFinished();
    // The close sequence: asks windowShouldClose, then windowWillClose and, as the window is the last
    // one, a quit request.
    bool windowCloseRequested() override;
    bool windowShouldClose();
    void windowWillClose();
    TerminateReply applicationShouldTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed();

    // ---- Folder grants (grants/) ----
    static std::optional<std::string> _realpath(const std::optional<std::string>& path);
    static bool _isUsableOutput(const std::optional<std::string>& path);
    // The canonical path of a granted folder, or nothing when the path no longer leads to the very
    // folder that was granted (it was replaced after the grant).
    static std::optional<std::string> _grantedFolder(
        const std::optional<std::string>& granted, const std::optional<FolderIdentity>& identity);
    // Sets the granted output and run folders with the identities they had when they were chosen.
    void _recordGrant(const std::string& output, const std::optional<FolderIdentity>& outputIdentity,
        const std::optional<std::string>& run, const std::optional<FolderIdentity>& runIdentity);
    // Asks the backend to take `output` (canonical) and the run root; when it accepts, records the
    // grant with the identities the folders had when asked. `done` then runs with the backend's answer,
    // unless the host is gone.
    void _grantOutputAndRecord(const std::string& output, BackendCompletion done);
    void _chooseFolderFor(const std::string& action, const std::string& rid, bool tracked);
    void _chooserResult(
        const std::string& action, const std::optional<std::string>& path, const std::string& rid, bool tracked);
    void _hostGrantOutput(
        const std::optional<std::string>& output, const std::optional<std::string>& run, BackendCompletion completion);
    void _hostChooseRun(const std::optional<std::string>& run, BackendCompletion completion);
    std::optional<std::string> _rememberedOutput();
    void _rememberOutput(const std::string& path);
    void _grantRememberedAtStart();
    std::optional<std::string> _openValidated(const std::string& path);

private:
    QuarnHost(std::shared_ptr<TaskQueue> mainQueue, DesktopPort* desktop);
};

// Process-wide values.
extern int gExitCode;
extern std::shared_ptr<QuarnHost> gSigHost;

// Starts watching SIGTERM: from then on it starts the shutdown sequence of gSigHost.
void installSigtermQuit();
