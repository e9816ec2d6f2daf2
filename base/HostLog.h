// The host's own log, "host.log" in the data directory: one "YYYY-MM-DD HH:MM:SS +0000 message"
// line per call, the file opened and closed for every line, cut to its last 256 KiB once it has
// grown past 512 KiB. Callable from any thread (one writer at a time); failures lose the line silently.
#pragma once

#include <optional>
#include <string>

// Where the log is written; none until start-up has found the data directory (nothing is logged then).
extern std::optional<std::string> gLogPath;

void hostLog(const std::string& message);
void trimLogToTail(const std::string& path);

inline constexpr long long kLogTrimThreshold = 524288;
inline constexpr long long kLogKeptTail = 262144;
