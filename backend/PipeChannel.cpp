// The line protocol with the backend: one compact JSON request line out, one reply line back,
// one exchange at a time on the io queue.
#include "backend/PipeChannel.h"

#include "backend/ChildProcess.h"
#include "base/SequenceCheck.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kSlowBackend = "Resolve is slow to answer right now; the app is waiting and will carry on";

// How long to wait for `remaining` seconds, truncated toward zero and never below 0.
struct timespec waitTime(double remaining)
{
    struct timespec time { };
    if (!(remaining > 0))
        return time;
    double whole = std::floor(remaining);
    time.tv_sec = static_cast<time_t>(whole);
    time.tv_nsec = static_cast<long>((remaining - whole) * 1e6) * 1000; // whole microseconds
    return time;
}

} // namespace

PipeChannel::PipeChannel(std::shared_ptr<const ChildProcess> child, UniqueFd requestEnd, UniqueFd replyEnd,
    ChannelSettings settings, std::weak_ptr<const SerialQueue> ioQueue, std::shared_ptr<TaskQueue> mainQueue)
    : m_child(std::move(child))
    , m_toChild(requestEnd.release())
    , m_fromChild(replyEnd.release())
    , m_settings(settings)
    , m_ioQueue(std::move(ioQueue))
    , m_mainQueue(std::move(mainQueue))
{
    int writeFd = m_toChild.fileDescriptor();
    int capacity = writeFd >= 0 ? ::fcntl(writeFd, F_GETPIPE_SZ) : -1;
    if (capacity > 0)
        m_togetherBytes = static_cast<size_t>(capacity);
    // Every write waits for room itself, within its deadline: the host's end never blocks.
    int flags = writeFd >= 0 ? ::fcntl(writeFd, F_GETFL) : -1;
    m_writeNeverBlocks = flags >= 0 && ::fcntl(writeFd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The watch and the timer of an exchange on the main thread belong to the main loop.
PipeChannel::~PipeChannel() = default;

double PipeChannel::_monotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void PipeChannel::assertOnQueue() const
{
    if (auto queue = m_ioQueue.lock())
        assertOn(*queue, "backend channel used off its io queue");
}

bool PipeChannel::childRunning() const { return m_child && m_child->isRunning(); }

void PipeChannel::markDead() { m_dead = true; }

void PipeChannel::closeRequests() { m_toChild.close(); }

ExchangeResult PipeChannel::exchange(const std::string& request)
{
    assertOnQueue();
    if (m_dead)
        return { std::nullopt, "backend unavailable" };
    ExchangeResult sent = _sendRequest(request);
    // An array is a reply the channel took, but not one any caller can use.
    if (sent.reply && !sent.reply->is_object())
        return { std::nullopt, "backend reply not an object" };
    return sent;
}

std::vector<ExchangeResult> PipeChannel::exchangeAll(const std::vector<std::string>& requests, const Answered& early)
{
    assertOnQueue();
    std::vector<ExchangeResult> ready;
    size_t next = 0;
    while (next < requests.size()) {
        if (!ready.empty())
            early(std::exchange(ready, {}));
        // A lone request, owed replies or a channel that is not open: one exchange, as ever.
        bool open = !m_dead && m_staleReplies == 0 && m_toChild.fileDescriptor() >= 0;
        if (!open || next + 1 == requests.size())
            ready.push_back(exchange(requests[next++]));
        else
            next = _sendTogether(requests, next, ready, early);
    }
    return ready;
}

size_t PipeChannel::_sendTogether(
    const std::vector<std::string>& requests, size_t first, std::vector<ExchangeResult>& ready, const Answered& early)
{
    // All replies to earlier requests have been read, so the child has read every earlier request:
    // the request pipe is empty, and bytes within its size are written without waiting on the child.
    std::string lines;
    size_t end = first;
    while (end < requests.size() && (end == first || lines.size() + requests[end].size() + 1 <= m_togetherBytes)) {
        lines += requests[end++];
        lines += '\n';
    }
    auto refuseFrom = [&](size_t from, const char* error) {
        for (size_t i = from; i < end; ++i)
            ready.push_back({ std::nullopt, error });
        return end;
    };

    double deadline = _monotonicNow() + m_settings.exchangeDeadline;
    if (const char* failure = writeLine(lines, m_toChild.fileDescriptor(), deadline)) {
        ready.push_back(failed(failure));
        return refuseFrom(first + 1, "backend unavailable");
    }
    for (size_t i = first; i < end; ++i) {
        if (!m_replyLines.holdsLine() && !ready.empty())
            early(std::exchange(ready, {}));
        auto replyLine = _readLineWithDeadline(deadline, m_fromChild.fileDescriptor());
        if (!replyLine && m_readTimedOut && childRunning()) {
            // This reply and those of the requests written after it are owed, and dropped in turn
            // before the next request goes out.
            m_staleReplies += end - i;
            return refuseFrom(i, kSlowBackend);
        }
        ExchangeResult reply
            = replyLine ? parseReply(*replyLine) : ExchangeResult { std::nullopt, "backend timeout or I/O error" };
        if (!reply.reply) {
            ready.push_back(failed(std::move(*reply.error)));
            return refuseFrom(i + 1, "backend unavailable");
        }
        if (!reply.reply->is_object())
            reply = { std::nullopt, "backend reply not an object" };
        ready.push_back(std::move(reply));
        // The backend answers in turn: each reply has the whole deadline from the one before it.
        deadline = _monotonicNow() + m_settings.exchangeDeadline;
    }
    return end;
}

bool PipeChannel::exchangeOnMain(const std::string& request, Answer answered)
{
    assertMain("backend channel's main-thread exchange off the main thread");
    // A line the pipe takes whole or not at all (PIPE_BUF): with nothing owed the child has read every
    // earlier request, so it is taken at once. A reply line already read answers by the io queue.
    int writeFd = m_toChild.fileDescriptor();
    int readFd = m_fromChild.fileDescriptor();
    if (!m_mainQueue || !m_writeNeverBlocks || m_mainAnswer || m_dead || m_staleReplies > 0 || m_replyLines.holdsLine()
        || writeFd < 0 || readFd < 0 || request.size() + 1 > PIPE_BUF)
        return false;

    std::weak_ptr<PipeChannel> weakSelf = weak_from_this();
    auto watch = m_mainQueue->watchReadable(readFd, [weakSelf] {
        if (auto self = weakSelf.lock())
            self->_replyReadable();
    });
    auto timer = m_mainQueue->runAfter(m_settings.exchangeDeadline, [weakSelf] {
        if (auto self = weakSelf.lock())
            self->_replyDeadline();
    });
    if (!watch || !timer)
        return false;

    std::string line = request + "\n";
    ssize_t written;
    do
        written = ::write(writeFd, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    // Not written (a full pipe, a broken one): the io queue tries again and reports what it meets.
    if (written != static_cast<ssize_t>(line.size()))
        return false;

    m_mainAnswer = std::move(answered);
    m_replyWatch = std::move(watch);
    m_deadlineTimer = std::move(timer);
    return true;
}

void PipeChannel::_replyReadable()
{
    assertMain("backend channel's main-thread exchange off the main thread");
    if (!m_mainAnswer)
        return;
    // The watch said readable: this read does not block.
    char* room = m_replyLines.reserve(m_settings.readChunk);
    ssize_t n = ::read(m_fromChild.fileDescriptor(), room, m_settings.readChunk);
    m_replyLines.commit(n > 0 ? static_cast<size_t>(n) : 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    std::string line;
    auto next = n > 0 ? m_replyLines.next(line, m_settings.maxReplyLine) : ReplyLineReader::Next::TooLong;
    if (next == ReplyLineReader::Next::More)
        return;
    if (next == ReplyLineReader::Next::TooLong) {
        // A read error, the end of the child's output or an overlong line: the channel cannot go on.
        m_replyLines.clear();
        _answerOnMain(failed("backend timeout or I/O error"));
        return;
    }
    ExchangeResult reply = parseReply(line);
    if (!reply.reply)
        reply = failed(std::move(*reply.error));
    else if (!reply.reply->is_object())
        reply = { std::nullopt, "backend reply not an object" };
    _answerOnMain(std::move(reply));
}

void PipeChannel::_replyDeadline()
{
    assertMain("backend channel's main-thread exchange off the main thread");
    if (!m_mainAnswer)
        return;
    if (!childRunning()) {
        _answerOnMain(failed("backend timeout or I/O error"));
        return;
    }
    // The backend may still answer: that reply is owed, and dropped before the next request. A line
    // begun stays in m_replyLines for that.
    ++m_staleReplies;
    _answerOnMain({ std::nullopt, kSlowBackend });
}

void PipeChannel::_answerOnMain(ExchangeResult outcome)
{
    // The exchange is over before its caller hears of it, so that the caller may start the next one.
    Answer answered = std::exchange(m_mainAnswer, nullptr);
    m_replyWatch.reset();
    m_deadlineTimer.reset();
    answered(std::move(outcome));
}

ExchangeResult PipeChannel::failed(std::string error)
{
    m_dead = true;
    return { std::nullopt, std::move(error) };
}

ExchangeResult PipeChannel::_sendRequest(const std::string& bytes)
{
    int writeFd = m_toChild.fileDescriptor();
    int readFd = m_fromChild.fileDescriptor();
    if (writeFd < 0 || readFd < 0)
        return failed("backend closed");

    if (auto refusal = drainOwedReplies(readFd))
        return std::move(*refusal);

    const double deadline = _monotonicNow() + m_settings.exchangeDeadline;
    if (const char* failure = writeLine(bytes + "\n", writeFd, deadline))
        return failed(failure);

    auto replyLine = _readLineWithDeadline(deadline, readFd);
    if (!replyLine) {
        if (m_readTimedOut && childRunning()) {
            // The backend may still answer: that reply is owed, and dropped before the next request.
            ++m_staleReplies;
            return { std::nullopt, kSlowBackend };
        }
        return failed("backend timeout or I/O error");
    }

    ExchangeResult reply = parseReply(*replyLine);
    if (!reply.reply)
        return failed(std::move(*reply.error));
    return reply;
}

std::optional<ExchangeResult> PipeChannel::drainOwedReplies(int readFd)
{
    while (m_staleReplies > 0) {
        if (!_readLineWithDeadline(_monotonicNow() + m_settings.staleDeadline, readFd))
            break;
        --m_staleReplies;
    }
    if (m_staleReplies == 0)
        return std::nullopt;
    // Still owed: the request is not sent, so that replies stay matched to requests by order.
    if (m_readTimedOut && childRunning())
        return ExchangeResult { std::nullopt, kSlowBackend };
    return failed("backend closed");
}

const char* PipeChannel::writeLine(const std::string& line, int writeFd, double deadline)
{
    // Without blocking, so that the deadline holds even against a child that stopped reading. A close
    // of the pipe by the shutdown wakes the wait through the notifier.
    int oldFlags = ::fcntl(writeFd, F_GETFL);
    if (oldFlags >= 0)
        ::fcntl(writeFd, F_SETFL, oldFlags | O_NONBLOCK);
    const int notifier = m_toChild.closeNotifier();
    const char* failure = nullptr;
    size_t written = 0;
    while (written < line.size()) {
        double remaining = deadline - _monotonicNow();
        if (!(remaining > 0)) {
            failure = "backend write timeout";
            break;
        }
        struct pollfd waits[2] = { { writeFd, POLLOUT, 0 }, { notifier, POLLIN, 0 } };
        struct timespec timeout = waitTime(remaining);
        int ready = ::ppoll(waits, notifier >= 0 ? 2 : 1, &timeout, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            failure = ready < 0 ? "backend write select error" : "backend write timeout";
            break;
        }
        if (m_toChild.isClosed()) {
            // The shutdown closed the request pipe: the number now names a pipe without a reader.
            failure = "backend pipe broken";
            break;
        }
        ssize_t n = ::write(writeFd, line.data() + written, line.size() - written);
        if (n >= 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        failure = errno == EPIPE ? "backend pipe broken" : "backend write error";
        break;
    }
    if (oldFlags >= 0)
        ::fcntl(writeFd, F_SETFL, oldFlags);
    return failure;
}

std::optional<std::string> PipeChannel::_readLineWithDeadline(double deadline, int fd)
{
    m_readTimedOut = false;
    const size_t limit = m_settings.maxReplyLine;
    for (;;) {
        std::string line;
        switch (m_replyLines.next(line, limit)) {
        case ReplyLineReader::Next::Line:
            return line;
        case ReplyLineReader::Next::TooLong:
            m_replyLines.clear();
            return std::nullopt;
        case ReplyLineReader::Next::More:
            break;
        }

        // A line started before the deadline is kept for the next exchange.
        double remaining = deadline - _monotonicNow();
        if (!(remaining > 0)) {
            m_readTimedOut = true;
            return std::nullopt;
        }
        struct pollfd wait = { fd, POLLIN, 0 };
        struct timespec timeout = waitTime(remaining);
        int ready = ::ppoll(&wait, 1, &timeout, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            m_readTimedOut = true;
            return std::nullopt;
        }
        if (ready < 0) {
            m_replyLines.clear();
            return std::nullopt;
        }

        char* room = m_replyLines.reserve(m_settings.readChunk);
        ssize_t n = ::read(fd, room, m_settings.readChunk);
        m_replyLines.commit(n > 0 ? static_cast<size_t>(n) : 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            // A read error or the end of the child's output: the channel cannot go on.
            m_replyLines.clear();
            return std::nullopt;
        }
    }
}
