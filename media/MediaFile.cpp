#include "media/MediaFile.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

void MediaFile::close()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
}

std::optional<std::vector<uint8_t>> MediaFile::readAt(uint64_t offset, uint64_t count) const
{
    if (m_fd < 0)
        return std::nullopt;
    std::vector<uint8_t> bytes(count);
    uint64_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(m_fd, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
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

// Kernels before 5.6 (or a sandbox that filters the call) answer ENOSYS or EPERM; remembered so the
// fallback is taken at once afterwards.
std::atomic<bool> gOpenat2Missing { false };

int openWithoutLinks(const std::string& path, MediaOpenMode mode)
{
    // O_NONBLOCK: a FIFO swapped in after the tests must not block the main thread in open().
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (mode == MediaOpenMode::Automatic && !gOpenat2Missing.load()) {
        struct open_how how = {};
        how.flags = static_cast<uint64_t>(flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        for (;;) {
            long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno != ENOSYS && errno != EPERM)
                return -1;
            gOpenat2Missing.store(true);
            break;
        }
    }
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_NOFOLLOW);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

} // namespace

std::shared_ptr<MediaFile> openMediaFile(
    const std::string& canonicalPath, dev_t device, ino_t inode, MediaOpenMode mode)
{
    int fd = openWithoutLinks(canonicalPath, mode);
    if (fd < 0)
        return nullptr;
    auto file = std::make_shared<MediaFile>(fd);
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != device || opened.st_ino != inode)
        return nullptr;
    return file;
}
