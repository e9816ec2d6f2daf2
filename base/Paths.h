// Path text, canonical paths, folder identities and containment. Stateless; safe on any thread.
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

// The canonical absolute path (links and dot components resolved) of an existing item; none when it
// cannot be resolved or is not UTF-8 text (the page and the backend could not name it unchanged).
std::optional<std::string> canonicalPath(const std::optional<std::string>& path);
// `folder` joined with `name` by exactly one "/" (just `name` when the folder is empty).
std::string joinPath(const std::string& folder, const std::string& name);
// The folder that holds `path`: "." for a bare name, "/" for an item of the root.
std::string parentFolder(const std::string& path);
