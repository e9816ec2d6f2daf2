// The supervised backend child: one process started with posix_spawn, and a watch on its end.
//
// The watch is a thread of its own that waits for the child with waitid(WNOWAIT): it learns the
// termination status without collecting the child, so the process id cannot be handed to another
// process while the shutdown sequence may still signal it. The shutdown's waitpid collects it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
    // Called once on the watch thread with the exit code, or the number of the signal that ended
    // the child, unless it was removed first.
    using TerminationHandler = std::function<void(int status)>;

    struct LaunchItems {
        std::string executable;
        std::vector<std::string> arguments; // without argv[0]; argv[0] is the executable
        std::vector<std::string> environment; // "NAME=value" entries
        int standardInput { -1 };
        int standardOutput { -1 };
        int standardError { -1 }; // -1: the host's own standard error
    };

    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Main thread, before launch().
    void setTerminationHandler(TerminationHandler handler);
    // Starts the child; on failure returns false and sets `failure` to a readable description.
    // At most once.
    bool launch(const LaunchItems& items, std::string& failure);
    // After this returns, the handler is not called again (a call in progress may finish).
    void removeTerminationHandler();

    pid_t processIdentifier() const { return m_pid; }
    // True from a successful launch until the watch has seen the child end. Any thread.
    bool isRunning() const;

private:
    // Starts the thread that waits for the child to end and then runs the handler.
    void watchExit(pid_t pid);

    struct Watch;
    std::shared_ptr<Watch> m_watch;
    pid_t m_pid { 0 };
};
