// Launch of the supervised backend child and the watch on its end.
#include "backend/ChildProcess.h"
#include "backend/PipeChannel.h"
#include "backend/ShutdownReport.h"
#include "base/HostLog.h"
#include "base/UniqueFd.h"
#include "host/QuarnHost.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* kReportVariable = "QUARN_SUPERVISOR_REPORT";

// The host's environment with the report path in place of any inherited value.
std::vector<std::string> childEnvironment(const std::string& reportPath)
{
    std::vector<std::string> entries;
    std::string prefix = std::string(kReportVariable) + "=";
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0)
            continue;
        entries.emplace_back(*entry);
    }
    entries.push_back(prefix + reportPath);
    return entries;
}

// backend.log: created 0600 when missing, never truncated; the child's output goes after its end.
int openErrorLog(const std::optional<std::string>& path)
{
    if (!path)
        return -1;
    int fd;
    do
        fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

bool QuarnHost::_startBackend(const std::vector<std::string>& extraArgs, const std::optional<std::string>& stderrPath)
{
    assertMain("main only");
    // The child's ends and the log close when this returns: the child has its own copies by then, and
    // the host keeps only its own ends, so each side sees end of input when the other closes.
    UniqueFd errorLog(openErrorLog(stderrPath));
    int request[2] = { -1, -1 };
    int reply[2] = { -1, -1 };
    bool piped = ::pipe2(request, O_CLOEXEC) == 0 && ::pipe2(reply, O_CLOEXEC) == 0;
    std::string reason = piped ? std::string() : std::strerror(errno);
    UniqueFd childIn(request[0]), hostOut(request[1]), hostIn(reply[0]), childOut(reply[1]);
    task = std::make_shared<ChildProcess>();
    if (!piped) {
        hostLog("backend launch failed: " + reason);
        return false;
    }
    channel = std::make_shared<PipeChannel>(
        task, std::move(hostOut), std::move(hostIn), channelSettings, ioQueue, mainQueue);

    ChildProcess::LaunchItems items;
    items.executable = pythonPath;
    items.arguments.push_back(supervisorPath);
    items.arguments.push_back(backendPath);
    items.arguments.insert(items.arguments.end(), extraArgs.begin(), extraArgs.end());
    items.environment = childEnvironment(shutdownReportPath(dataDir));
    items.standardInput = childIn.get();
    items.standardOutput = childOut.get();
    items.standardError = errorLog.get();

    // The watch never keeps the host alive; it hands the end to the main thread, which marks the
    // channel dead on ioQueue (between exchanges, never inside one) and then handles the end.
    std::weak_ptr<QuarnHost> weakHost = weak_from_this();
    std::shared_ptr<TaskQueue> queue = mainQueue;
    task->setTerminationHandler([weakHost, queue](int status) {
        queue->post([weakHost, status] {
            auto host = weakHost.lock();
            if (!host)
                return;
            host->ioQueue->post([weakChannel = std::weak_ptr<BackendChannel>(host->channel)] {
                if (auto live = weakChannel.lock())
                    live->markDead();
            });
            host->_taskEnded(status);
        });
    });

    std::string failure;
    bool launched = false;
    try {
        launched = task->launch(items, failure);
    } catch (const std::exception& exception) {
        hostLog(std::string("backend launch exception: ") + exception.what());
        return false;
    }
    if (!launched) {
        hostLog("backend launch failed: " + failure);
        return false;
    }
    hostLog("backend started (supervisor pid " + std::to_string(task->processIdentifier()) + ")");
    return true;
}

void QuarnHost::_taskEnded(int status)
{
    assertMain("main only");
    if (closing || unexpectedHandled)
        return;
    unexpectedHandled = true;
    gExitCode = 1;

    std::string suffix;
    if (auto report = readShutdownReport(dataDir))
        suffix = " Backend exit code: " + reportExitCodeText(*report) + ".";
    hostLog("backend stopped unexpectedly (supervisor status " + std::to_string(status) + ")" + suffix);
    desktop->runModalAlert("Vellora stopped",
        "The Vellora backend stopped unexpectedly." + suffix
            + " Any running job has been stopped. The app will now close. Log: " + gLogPath.value_or("(unavailable)"),
        "OK");
    _beginShutdown("backend stopped unexpectedly");
}
