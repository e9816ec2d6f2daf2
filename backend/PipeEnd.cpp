#include "backend/PipeEnd.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

PipeEnd::PipeEnd(int fd)
    : m_fd(fd)
    , m_notifier(UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)))
{
}

PipeEnd::~PipeEnd()
{
    if (m_fd >= 0 && !m_released)
        ::close(m_fd);
}

int PipeEnd::fileDescriptor() const { return m_closed.load() ? -1 : m_fd; }

bool PipeEnd::close()
{
    if (m_closed.exchange(true) || m_fd < 0)
        return true;
    bool replaced = false;
    int dead[2];
    if (::pipe2(dead, O_CLOEXEC) == 0) {
        ::close(dead[0]);
        // dup3 swaps the open file behind the number in one step: the number is never free.
        int result;
        do
            result = ::dup3(dead[1], m_fd, O_CLOEXEC);
        while (result < 0 && errno == EINTR);
        replaced = result >= 0;
        ::close(dead[1]);
    }
    if (!replaced) {
        // Without a stand-in the child must still see end of input; a worker holding the number
        // may then race with its reuse, which is why this is the last resort.
        ::close(m_fd);
        m_released = true;
    }
    if (m_notifier) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_notifier.get(), &one, sizeof one);
    }
    return replaced;
}
