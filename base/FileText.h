// Small file helpers shared by the log, start-up, the raise token, the shutdown report and the settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The whole file's bytes; none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);
// Writes every byte, retrying short writes and EINTR; false on any other failure.
bool writeAll(int fd, std::string_view bytes);
// Replaces the file at `path` by one holding `text`, in one step: the text goes to a new file of a
// unique name in the same folder (mode 0600, never through a link), is flushed to the disk, and is
// renamed over `path`; the folder is then flushed too. A reader sees the old file or the whole new
// one, also after a crash or power loss, and a link at `path` is replaced, never followed. False,
// with nothing left behind, when any step fails.
bool replaceFileAtomically(const std::string& path, std::string_view text);
