// Placeholder until the backend channel lands.
#include "host/QuarnHost.h"

#include <sys/wait.h>

bool QuarnHost::_startBackend(const std::vector<std::string>&, const std::optional<std::string>&) { return true; }
void QuarnHost::_taskEnded(int) { }
// Each request fails, and by a post, so that the completion runs after the caller has returned to
// the main queue.
void QuarnHost::_ioSend(const Json&, BackendCompletion completion)
{
    mainQueue->post([completion] { completion(std::nullopt, std::string("backend unavailable")); });
}
void QuarnHost::_sendRequest(const std::string&, const std::function<void(std::optional<std::string>, std::optional<std::string>)>& completion)
{
    completion(std::nullopt, std::string("backend closed"));
}
std::optional<std::string> QuarnHost::_readLineWithDeadline(double, int) { return std::nullopt; }
double QuarnHost::_monotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
// Both the window's close and a quit request come here; the first call wins and _shutdownFinished
// is posted once.
void QuarnHost::_beginShutdown(const std::string&)
{
    if (shutdownStarted)
        return;
    shutdownStarted = closing = true;
    // The task holds a plain this, so the host must live until the main queue has run it.
    mainQueue->post([this] { _shutdownFinished(); });
}
bool QuarnHost::_waitForChild(pid_t, double) const { return true; }
void QuarnHost::_shutdownFinished()
{
    // Set before exitProcess, so that a termination question asked during the exit gets Now.
    shutdownDone = true;
    desktop->exitProcess(gExitCode);
}
bool QuarnHost::windowShouldClose() { return true; }
void QuarnHost::windowWillClose() { _beginShutdown("window closed"); }
// The first question starts the shutdown and gets Later; once _shutdownFinished has run, the
// answer is Now.
TerminateReply QuarnHost::applicationShouldTerminate()
{
    if (shutdownDone)
        return TerminateReply::Now;
    terminatePending = true;
    _beginShutdown("quit requested");
    return TerminateReply::Later;
}
bool QuarnHost::applicationShouldTerminateAfterLastWindowClosed() { return true; }
void installSigtermQuit() { }
