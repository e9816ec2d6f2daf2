#include "platform/gtk/GtkSignals.h"

#include "platform/gtk/GtkMainQueue.h"

#include <atomic>
#include <csignal>
#include <glib-unix.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kJobSignals[] = { SIGHUP, SIGTERM };

std::atomic<bool> gCaughtEarly[NSIG];

sigset_t jobSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kJobSignals)
        sigaddset(&set, signo);
    return set;
}

// Async-signal-safe: only an atomic flag, read by watchJobSignal.
void catchEarly(int signo) { gCaughtEarly[signo].store(true); }

gboolean runHandler(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
}

} // namespace

void holdJobSignals()
{
    sigset_t set = jobSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    struct sigaction action { };
    action.sa_handler = catchEarly;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : kJobSignals)
        sigaction(signo, &action, nullptr);

    // The one thread of ours that takes the job's signals: it only waits, so whatever handler is in
    // place runs here and never interrupts real work.
    std::thread([set] {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        for (;;)
            ::pause();
    }).detach();
}

bool isJobSignal(int signo)
{
    for (int job : kJobSignals) {
        if (job == signo)
            return true;
    }
    return false;
}

void watchJobSignal(int signo, std::function<void()>* handler)
{
    // GLib's handler replaces the early one; from here on it wakes the main loop itself.
    g_unix_signal_add(signo, runHandler, handler);
    if (gCaughtEarly[signo].exchange(false))
        gtkPostToMain([handler] { (*handler)(); });
}
