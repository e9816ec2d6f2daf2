#include "base/HostLog.h"

#include "base/FileText.h"
#include "base/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> gLogPath;

namespace {

// The main thread and the shutdown wait both log: one writer at a time, so that a trim never races a
// write and no line lands on top of another.
std::mutex& logLock()
{
    static std::mutex lock;
    return lock;
}

std::string dateDescription()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

} // namespace

void trimLogToTail(const std::string& path)
{
    struct stat info;
    long long size = ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
    if (size <= kLogTrimThreshold)
        return;
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return;
    std::string tail;
    if (::lseek(in.get(), size - kLogKeptTail, SEEK_SET) >= 0) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            tail.append(buffer, static_cast<size_t>(n));
        }
    }
    in.reset();
    replaceFileAtomically(path, tail);
}

void hostLog(const std::string& message)
{
    if (!gLogPath)
        return;
    const std::string& path = *gLogPath;
    std::lock_guard<std::mutex> hold(logLock());
    if (::access(path.c_str(), F_OK) != 0) {
        UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (created)
            ::fchmod(created.get(), 0600);
    }
    trimLogToTail(path);
    std::string line = dateDescription() + " " + message + "\n";
    // Opening for writing never creates the file: a log that cannot be opened loses the line.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd)
        writeAll(fd.get(), line);
}
