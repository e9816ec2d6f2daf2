#include "host/InstanceLock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int acquireInstanceLock(const std::string& dataDir, int32_t* otherPid)
{
    std::string path = dataDir + "/host.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buffer[32];
        std::memset(buffer, 0, sizeof buffer);
        ssize_t n = -1;
        if (::lseek(fd, 0, SEEK_SET) >= 0)
            n = ::read(fd, buffer, 31);
        if (otherPid && n > 0)
            *otherPid = static_cast<int32_t>(std::atoi(buffer));
        ::close(fd);
        return 1;
    }
    if (::ftruncate(fd, 0) == 0)
        ::lseek(fd, 0, SEEK_SET);
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
    if (length > 0) {
        ssize_t ignored = ::write(fd, text, static_cast<size_t>(length));
        (void)ignored;
    }
    // The descriptor stays open: the lock lasts until the process ends.
    return 0;
}
