// Canonical paths and containment. Stateless; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

// Which folder a path named when it was granted: the same path may later name another folder (the
// granted one renamed away and a link or a new folder put in its place).
struct FolderIdentity {
    dev_t device { 0 };
    ino_t inode { 0 };
    bool operator==(const FolderIdentity&) const = default;
};
// The identity of the directory at path (links followed), if there is one.
std::optional<FolderIdentity> folderIdentity(const std::optional<std::string>& path);

// True for an existing directory, following symbolic links.
bool isDirectoryPath(const std::optional<std::string>& path);
// True when path equals root or lies below it; purely textual, so both sides must be canonical.
bool pathIsInside(const std::optional<std::string>& path, const std::optional<std::string>& root);
