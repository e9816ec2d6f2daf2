// The one shutdown sequence and its triggers: the window closing, a quit request, SIGTERM and an
// unexpected end of the backend.
#include "backend/ChildProcess.h"
#include "backend/PipeChannel.h"
#include "backend/ShutdownReport.h"
#include "base/HostLog.h"
#include "host/QuarnHost.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

void QuarnHost::_beginShutdown(const std::string& reason)
{
    assertMain("shutdown on main only");
    if (shutdownStarted)
        return;
    shutdownStarted = true;
    closing = true;
    hostLog("shutdown: " + reason);

    if (task)
        task->removeTerminationHandler();
    // End of input is the supervisor's one stop request.
    if (channel)
        channel->closeRequests();

    std::weak_ptr<QuarnHost> weakHost = weak_from_this();
    pid_t pid = task ? task->processIdentifier() : 0;
    if (pid <= 0) {
        mainQueue->post([weakHost] {
            if (auto host = weakHost.lock())
                host->_shutdownFinished();
        });
        return;
    }

    // The wait runs on a thread of its own so that the main thread stays free meanwhile.
    std::thread([self = shared_from_this(), pid] {
        if (!self->_waitForChild(pid, self->shutdownSettings.childWait)) {
            hostLog("supervisor did not exit within the shutdown wait; SIGKILL to our supervisor (backend watchdog "
                    "stops its tree)");
            ::kill(pid, SIGKILL);
            if (gExitCode == 0)
                gExitCode = 1;
            self->_waitForChild(pid, self->shutdownSettings.afterKillWait);
        }
        std::weak_ptr<QuarnHost> weak = self;
        self->mainQueue->post([weak] {
            if (auto host = weak.lock())
                host->_shutdownFinished();
        });
    }).detach();
}

bool QuarnHost::_waitForChild(pid_t pid, double seconds) const
{
    double start = PipeChannel::_monotonicNow();
    while (PipeChannel::_monotonicNow() - start < seconds) {
        pid_t result = ::waitpid(pid, nullptr, WNOHANG);
        if (result == pid)
            return true;
        // Someone else has collected the child already.
        if (result < 0 && errno == ECHILD)
            return true;
        ::usleep(shutdownSettings.pollMicroseconds);
    }
    return false;
}

void QuarnHost::_shutdownFinished()
{
    assertMain("shutdown on main only");
    if (auto report = readShutdownReport(dataDir))
        hostLog("supervisor shutdown report: survivors=" + reportSurvivorsText(*report));
    shutdownDone = true;
    hostLog("shutdown complete");
    // The desktop has no "terminate later" answer to hold a quit request with; a held request
    // ends here too, with the status the sequence arrived at.
    desktop->exitProcess(gExitCode);
}

bool QuarnHost::windowCloseRequested()
{
    if (!windowShouldClose())
        return false;
    windowWillClose();
    if (applicationShouldTerminateAfterLastWindowClosed())
        applicationShouldTerminate();
    return true;
}

bool QuarnHost::windowShouldClose() { return true; }

void QuarnHost::windowWillClose()
{
    assertMain("shutdown on main only");
    windowClosed = true;
    hostLog("window closed");
    _beginShutdown("window closed");
}

TerminateReply QuarnHost::applicationShouldTerminate()
{
    assertMain("shutdown on main only");
    if (shutdownDone)
        return TerminateReply::Now;
    terminatePending = true;
    _beginShutdown("quit requested");
    return TerminateReply::Later;
}

bool QuarnHost::applicationShouldTerminateAfterLastWindowClosed() { return true; }

void installSigtermQuit()
{
    if (!gSigHost || !gSigHost->desktop)
        return;
    gSigHost->desktop->watchSignal(SIGTERM, [] {
        if (gSigHost)
            gSigHost->_beginShutdown("SIGTERM");
    });
    // The terminal the host was started from closing ends it the same orderly way: never a backend
    // left behind.
    gSigHost->desktop->watchSignal(SIGHUP, [] {
        if (gSigHost)
            gSigHost->_beginShutdown("SIGHUP");
    });
}
