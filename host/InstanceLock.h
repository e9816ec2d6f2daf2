// One host per data directory: an exclusive, non-blocking flock on "host.lock".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// -1: the lock file cannot be opened or created; 0: this process now holds the lock (for the rest
// of its life); 1: another process holds it, and *otherPid (when given, and when the file yielded at
// least one byte) is the process id read from the file the way atoi reads it.
int acquireInstanceLock(const std::string& dataDir, int32_t* otherPid);

// A launch started from a desktop carries a token that lets the window it shows come to the front
// where the desktop guards against focus stealing: XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID
// on X11. Returns the first of the two that is set and looks like one (1 to 512 printable ASCII
// characters, no spaces), or none.
std::optional<std::string> launchActivationToken(const char* waylandToken, const char* startupId);

// A later launch leaves its token beside the lock ("host.raise-token", private to the user) before it
// asks the running host to raise its window; that host takes it, and the file is gone again. A token
// that does not look like one is neither left nor taken. Both return false/none on any failure.
bool leaveRaiseToken(const std::string& dataDir, const std::string& token);
std::optional<std::string> takeRaiseToken(const std::string& dataDir);
