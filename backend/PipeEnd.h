// The host's end of one of the two pipes to the backend child.
//
// The request pipe is closed by the shutdown sequence on the main thread while an exchange on
// ioQueue may be using its descriptor. So that the worker never writes to, or waits on, a
// descriptor number that has been closed and handed out again, close() keeps the number
// reserved: it puts the write end of a fresh pipe without a reader in its place. The child then
// sees end of input at once, any later write on the number fails with EPIPE, and the number is
// released only when the PipeEnd itself is destroyed.
#pragma once

#include "base/UniqueFd.h"

#include <atomic>

class PipeEnd {
public:
    // Takes ownership of `fd` (expected to be close-on-exec).
    explicit PipeEnd(int fd);
    ~PipeEnd();
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    // The descriptor, or -1 once close() has run. Any thread.
    int fileDescriptor() const;
    // Readable once close() has run: a worker waiting on the descriptor adds it to its wait so
    // that a close wakes it at once. -1 when it could not be made. Any thread.
    int closeNotifier() const { return m_notifier.get(); }
    // Ends this side of the pipe; later calls do nothing. Returns false when the descriptor
    // could not be replaced (it is then closed outright, and the number may be reused).
    bool close();
    bool isClosed() const { return m_closed.load(); }

private:
    // A plain number, not a UniqueFd: workers read it while close() runs, so it never changes;
    // m_released says whether the destructor still has to close it.
    const int m_fd;
    const UniqueFd m_notifier;
    std::atomic<bool> m_closed { false };
    bool m_released { false }; // the number itself was closed by close()
};
