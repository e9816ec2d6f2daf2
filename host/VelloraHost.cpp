// Entry point: builds the GTK desktop and hands it to start-up, which wires it to the host. Only
// this file and platform/ know GTK.
#include "base/TaskQueue.h"
#include "host/Startup.h"
#include "platform/gtk/GtkPlatform.h"
#include "platform/gtk/GtkSignals.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Before any thread of ours or any child exists, so that all of them inherit the block (see GtkSignals.h
    // for the library thread that comes before main).
    holdJobSignals();
    markMainThread();
    static GtkHostPlatform platform;
    int status = velloraMain(argc, argv, platform);
    // Worker threads may still be blocked on the backend's pipes: end without running destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
