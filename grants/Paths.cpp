/*
 * Resolves paths to canonical form and judges folders by them. Containment compares text only, so
 * paths go through realpath first; a missing path fails each check instead of raising an error.
 */
#include "grants/Paths.h"

#include "host/QuarnHost.h"
#include "host/Utf8.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> QuarnHost::_realpath(const std::optional<std::string>& path)
{
    if (!path || path->empty())
        return std::nullopt;
    char buffer[PATH_MAX];
    if (!::realpath(path->c_str(), buffer))
        return std::nullopt;
    std::string result(buffer);
    if (!isValidUtf8(result))
        return std::nullopt;
    return result;
}

bool isDirectoryPath(const std::optional<std::string>& path)
{
    if (!path)
        return false;
    struct stat info;
    return ::stat(path->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool QuarnHost::_isUsableOutput(const std::optional<std::string>& path)
{
    if (!path)
        return false;
    return isDirectoryPath(path) && ::access(path->c_str(), W_OK) == 0;
}

bool pathIsInside(const std::optional<std::string>& path, const std::optional<std::string>& root)
{
    if (!path || !root)
        return false;
    if (*path == *root)
        return true;
    // The closing slash keeps siblings out: with root "/a/run", "/a/run2/x" does not start with
    // "/a/run/". Root "/" already ends in one, and a second would match no canonical path.
    std::string prefix = (!root->empty() && root->back() == '/') ? *root : *root + "/";
    return path->compare(0, prefix.size(), prefix) == 0;
}
