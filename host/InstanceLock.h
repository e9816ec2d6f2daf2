// One host per data directory: an exclusive, non-blocking flock on "host.lock".
#pragma once

#include <cstdint>
#include <string>

// -1: the lock file cannot be opened or created; 0: this process now holds the lock (for the rest
// of its life); 1: another process holds it, and *otherPid (when given, and when the file yielded at
// least one byte) is the process id read from the file the way atoi reads it.
int acquireInstanceLock(const std::string& dataDir, int32_t* otherPid);
