#include "media/MediaFile.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

std::optional<std::vector<uint8_t>> MediaFile::readAt(uint64_t offset, uint64_t count) const
{
    if (!m_fd)
        return std::nullopt;
    std::vector<uint8_t> bytes(count);
    uint64_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(m_fd.get(), bytes.data() + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<uint64_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

namespace {

int retryOnInterrupt(const std::function<int()>& call)
{
    for (;;) {
        int fd = call();
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

void closeKeepingErrno(int fd)
{
    int saved = errno;
    ::close(fd);
    errno = saved;
}

// Without openat2: the path is walked one name at a time from "/", each folder opened without
// following a link, so that a link in any folder of the path is refused as openat2 would refuse it.
int openByWalk(const std::string& path, int flags)
{
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    int folder = retryOnInterrupt([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    for (size_t from = 1; folder >= 0;) {
        size_t slash = path.find('/', from);
        bool last = slash == std::string::npos;
        std::string name = path.substr(from, last ? std::string::npos : slash - from);
        from = slash + 1;
        if (name.empty() && !last)
            continue;
        if (name.empty() || name == "." || name == "..") {
            // A canonical file path has none of these.
            closeKeepingErrno(folder);
            errno = EINVAL;
            return -1;
        }
        int next = retryOnInterrupt([&] {
            return ::openat(
                folder, name.c_str(), last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        closeKeepingErrno(folder);
        if (last)
            return next;
        folder = next;
    }
    return -1;
}

int openWithoutLinks(const std::string& path, MediaOpenMode mode)
{
    // O_NONBLOCK: a FIFO swapped in after the tests must not block the main thread in open().
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (mode == MediaOpenMode::Automatic) {
        struct open_how how = {};
        how.flags = static_cast<uint64_t>(flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        for (;;) {
            long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            // Only a kernel without the call takes the walk; any other refusal (a sandbox's EPERM
            // included) is the answer.
            if (errno != ENOSYS)
                return -1;
            break;
        }
    }
    return openByWalk(path, flags);
}

} // namespace

std::shared_ptr<MediaFile> openMediaFile(
    const std::string& canonicalPath, dev_t device, ino_t inode, MediaOpenMode mode)
{
    UniqueFd fd(openWithoutLinks(canonicalPath, mode));
    if (!fd)
        return nullptr;
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != device
        || opened.st_ino != inode)
        return nullptr;
    return std::make_shared<MediaFile>(std::move(fd));
}
