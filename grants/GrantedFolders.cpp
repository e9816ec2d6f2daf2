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

std::optional<FolderIdentity> folderIdentity(const std::optional<std::string>& path)
{
    struct stat info;
    if (!path || ::stat(path->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderIdentity { info.st_dev, info.st_ino };
}

std::optional<std::string> QuarnHost::_grantedFolder(
    const std::optional<std::string>& granted, const std::optional<FolderIdentity>& identity)
{
    auto canonical = _realpath(granted);
    if (!canonical || !identity || folderIdentity(canonical) != identity)
        return std::nullopt;
    return canonical;
}

void QuarnHost::_recordGrant(const std::string& output, const std::optional<FolderIdentity>& outputIdentity,
    const std::optional<std::string>& run, const std::optional<FolderIdentity>& runIdentity)
{
    grantedOutput = output;
    grantedOutputIdentity = outputIdentity;
    grantedRun = run;
    grantedRunIdentity = runIdentity;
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
    std::string prefix = (!root->empty() && root->back() == '/') ? *root : *root + "/";
    return path->compare(0, prefix.size(), prefix) == 0;
}
