// The signals that end the host in order (SIGHUP, SIGTERM): held from the first line of main, so that
// neither the web engine's helpers nor an early delivery can be cut down by them.
#pragma once

#include <functional>

// Call first in main. Blocks the job's signals in the calling thread, so that every thread and every
// child started later inherits the block: the web engine's helpers are children in the host's
// process group, so a closed terminal's SIGHUP (or a `kill %job`) reaches them too, and one killed
// while it is being launched makes the engine abort the whole host. Blocked, the signal stays pending
// in them, and they end with the host after its orderly shutdown. Children that must see signals
// (the backend) reset the mask when they are spawned.
// Also catches the job's signals from here on (a library's thread made before main does not block
// them) and starts one thread that can always take them; a signal caught before its watch is set up
// waits for it.
void holdJobSignals();

// True when `signo` is one of the held job signals.
bool isJobSignal(int signo);

// Runs `handler` on the main loop each time `signo` arrives, and once at once for a signal that came
// before this watch. `handler` must outlive the process's main loop.
void watchJobSignal(int signo, std::function<void()>* handler);
