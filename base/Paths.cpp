#include "base/Paths.h"

#include "base/Utf8.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

std::optional<std::string> canonicalPath(const std::optional<std::string>& path)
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

bool pathIsInside(const std::optional<std::string>& path, const std::optional<std::string>& root)
{
    if (!path || !root)
        return false;
    if (*path == *root)
        return true;
    std::string prefix = (!root->empty() && root->back() == '/') ? *root : *root + "/";
    return path->compare(0, prefix.size(), prefix) == 0;
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string parentFolder(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}
