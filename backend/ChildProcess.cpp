#include "backend/ChildProcess.h"

#include "base/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Shared by the ChildProcess and its watch thread, which may outlive it.
struct ChildProcess::Watch {
    TerminationHandler handler; // set before the thread starts; never changed afterwards
    std::atomic<bool> removed { false };
    std::atomic<bool> running { false };
};

ChildProcess::ChildProcess()
    : m_watch(std::make_shared<Watch>())
{
}

ChildProcess::~ChildProcess() { m_watch->removed.store(true); }

void ChildProcess::setTerminationHandler(TerminationHandler handler) { m_watch->handler = std::move(handler); }

void ChildProcess::removeTerminationHandler() { m_watch->removed.store(true); }

bool ChildProcess::isRunning() const { return m_watch->running.load(); }

namespace {

// A descriptor at or below 2 would be overwritten by another dup2 of the file actions (or keep its
// close-on-exec flag when dup2'ed onto itself); move it out of the way first.
int raisedDescriptor(int fd, UniqueFd& owned)
{
    if (fd < 0 || fd > 2)
        return fd;
    owned.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    return owned.get();
}

} // namespace

namespace {

// The child's standard streams and signal state, as posix_spawn takes them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup(int in, int out, int err)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        if (in >= 0)
            posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
        if (out >= 0)
            posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        if (err >= 0)
            posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        // The child holds only its own ends: nothing of the host beyond the three standard streams
        // (not the instance lock, not the host's pipe ends) reaches it.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        // The host ignores SIGPIPE and watches signals; the child starts with default dispositions,
        // but with SIGHUP and SIGTERM held: one sent to the host's group (a closed terminal) while the
        // child is still starting would end it before it can stop its own children in order. The
        // supervisor takes them once its handlers are set.
        sigset_t all, held;
        sigfillset(&all);
        sigemptyset(&held);
        sigaddset(&held, SIGHUP);
        sigaddset(&held, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &held);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Pointers into `strings` with the null entry that ends them; valid while `strings` lives.
std::vector<char*> nullTerminated(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (const auto& entry : strings)
        pointers.push_back(const_cast<char*>(entry.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

bool ChildProcess::launch(const LaunchItems& items, std::string& failure)
{
    if (m_pid > 0) {
        failure = "already launched";
        return false;
    }
    std::vector<std::string> arguments { items.executable };
    arguments.insert(arguments.end(), items.arguments.begin(), items.arguments.end());
    std::vector<char*> argv = nullTerminated(arguments);
    std::vector<char*> envp = nullTerminated(items.environment);

    pid_t pid = 0;
    int result;
    bool streamsReady;
    {
        UniqueFd ownedIn, ownedOut, ownedErr;
        int in = raisedDescriptor(items.standardInput, ownedIn);
        int out = raisedDescriptor(items.standardOutput, ownedOut);
        int err = raisedDescriptor(items.standardError, ownedErr);
        streamsReady = !(in < 0 && items.standardInput >= 0) && !(out < 0 && items.standardOutput >= 0);
        SpawnSetup setup(in, out, err);
        result = ::posix_spawn(
            &pid, items.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    }
    if (!streamsReady) {
        failure = "cannot prepare the child's standard streams";
        if (result == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return false;
    }
    if (result != 0) {
        failure = std::strerror(result);
        return false;
    }
    m_pid = pid;
    m_watch->running.store(true);
    watchExit(pid);
    return true;
}

void ChildProcess::watchExit(pid_t pid)
{
    std::thread([watch = m_watch, pid] {
        siginfo_t info {};
        int waited;
        do
            waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        while (waited < 0 && errno == EINTR);
        int status = 0;
        if (waited == 0)
            status = info.si_status; // the exit code, or the signal number for CLD_KILLED/CLD_DUMPED
        watch->running.store(false);
        if (!watch->removed.load() && watch->handler)
            watch->handler(status);
    }).detach();
}
