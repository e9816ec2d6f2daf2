// Small file helpers shared by the log, start-up, the shutdown report and the settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The whole file's bytes; none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);
// Writes every byte, retrying short writes and EINTR; false on any other failure.
bool writeAll(int fd, std::string_view bytes);
