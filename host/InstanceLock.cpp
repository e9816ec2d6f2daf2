/*
 * Keeps one host per data directory and passes a window activation token from a later launch to
 * the running one. The first process holds a file lock and writes its process id into the file; a
 * later one fails to lock and reads that id. The token travels through a separate file that is
 * replaced whole when left and removed when taken, and its shape is checked on both sides.
 */
#include "host/InstanceLock.h"

#include "base/FileText.h"
#include "base/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int acquireInstanceLock(const std::string& dataDir, int32_t* otherPid)
{
    std::string path = dataDir + "/host.lock";
    // Close-on-exec keeps a program started by the host from inheriting the descriptor and holding
    // the lock after the host has ended.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return -1;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        char buffer[32];
        std::memset(buffer, 0, sizeof buffer);
        ssize_t n = -1;
        // Reading at most 31 of the 32 zeroed bytes leaves a terminator for atoi.
        if (::lseek(fd.get(), 0, SEEK_SET) >= 0)
            n = ::read(fd.get(), buffer, 31);
        if (otherPid && n > 0)
            *otherPid = static_cast<int32_t>(std::atoi(buffer));
        return 1;
    }
    // The file is emptied only once the lock is held, so a losing launch never wipes the holder's
    // id.
    if (::ftruncate(fd.get(), 0) == 0)
        ::lseek(fd.get(), 0, SEEK_SET);
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
    if (length > 0) {
        // A failed write is tolerated: the lock itself, not the text, marks the holder.
        ssize_t ignored = ::write(fd.get(), text, static_cast<size_t>(length));
        (void)ignored;
    }
    // The descriptor stays open: the lock lasts until the process ends.
    fd.release();
    return 0;
}

namespace {

constexpr size_t kTokenLimit = 512;

bool tokenShapeOK(const std::string& token)
{
    if (token.empty() || token.size() > kTokenLimit)
        return false;
    for (unsigned char c : token) {
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

std::string raiseTokenPath(const std::string& dataDir) { return dataDir + "/host.raise-token"; }

} // namespace

std::optional<std::string> launchActivationToken(const char* waylandToken, const char* startupId)
{
    for (const char* value : { waylandToken, startupId }) {
        if (value && tokenShapeOK(value))
            return std::string(value);
    }
    return std::nullopt;
}

bool leaveRaiseToken(const std::string& dataDir, const std::string& token)
{
    if (!tokenShapeOK(token))
        return false;
    // Written whole and renamed over the last one: the holder never reads half a token, and a link
    // placed at the name is never followed.
    return replaceFileAtomically(raiseTokenPath(dataDir), token + "\n");
}

std::optional<std::string> takeRaiseToken(const std::string& dataDir)
{
    std::string path = raiseTokenPath(dataDir);
    // A symbolic link at the name makes the open fail, and O_NONBLOCK keeps a FIFO there from
    // blocking the host.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    ::unlink(path.c_str());
    // One spare byte is for the newline, the other exposes an overlong token: 513 characters plus
    // newline fill all 514 bytes, leave 513 after trimming, and are refused.
    char buffer[kTokenLimit + 2];
    size_t got = 0;
    while (got < sizeof buffer) {
        ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    fd.reset();
    std::string token(buffer, got);
    if (!token.empty() && token.back() == '\n')
        token.pop_back();
    if (!tokenShapeOK(token))
        return std::nullopt;
    return token;
}
