// Canonical paths and containment. Stateless; safe on any thread.
#pragma once

#include <optional>
#include <string>

// True for an existing directory, following symbolic links.
bool isDirectoryPath(const std::optional<std::string>& path);
// True when path equals root or lies below it; purely textual, so both sides must be canonical.
bool pathIsInside(const std::optional<std::string>& path, const std::optional<std::string>& root);
