// The line protocol with the backend: one compact JSON request line out, one reply line back,
// one exchange at a time on ioQueue.
#include "backend/ChildProcess.h"
#include "backend/PipeEnd.h"
#include "backend/ReplyLines.h"
#include "host/QuarnHost.h"
#include "platform/SequenceCheck.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Reported when a live child misses a deadline; unlike the other failures of _sendRequest, it
// leaves backendDead unset, so later requests are still tried.
constexpr const char* kSlowBackend = "Resolve is slow to answer right now; the app is waiting and will carry on";
using SendCompletion = std::function<void(std::optional<std::string>, std::optional<std::string>)>;

// How long to wait for `remaining` seconds, truncated toward zero and never below 0.
struct timespec waitTime(double remaining)
{
    struct timespec time { };
    if (!(remaining > 0))
        return time;
    double whole = std::floor(remaining);
    time.tv_sec = static_cast<time_t>(whole);
    // For 1.25 seconds, whole is 1 and the rest gives 250000 microseconds, so 250000000 ns;
    // cutting the fraction keeps tv_nsec below one second, as ppoll requires.
    time.tv_nsec = static_cast<long>((remaining - whole) * 1e6) * 1000; // whole microseconds
    return time;
}

} // namespace

double QuarnHost::_monotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void QuarnHost::_ioSend(const Json& request, BackendCompletion completion)
{
    // Refusals are posted too, so the completion does not run inside _ioSend and a caller can
    // finish its own work first.
    auto post = [queue = mainQueue, completion](std::optional<Json> reply, std::optional<std::string> error) {
        queue->post([completion, reply = std::move(reply), error = std::move(error)] { completion(reply, error); });
    };

    // A request that cannot be serialised (text that is not valid UTF-8) serialises to nothing.
    auto bytes = compactDump(request);
    // The limit leaves out the line feed added later: at 8192, a request of 8192 bytes passes and
    // one of 8193 is refused.
    if (!bytes || bytes->empty() || bytes->size() > channelSettings.maxRequestBytes) {
        post(std::nullopt, std::string("request too large"));
        return;
    }

    // The completion (and whatever the caller's objects it holds) stays with the main thread; the io
    // queue gets only the bytes and hands back the outcome.
    using Outcome = std::optional<std::pair<std::optional<Json>, std::optional<std::string>>>;
    // The outer optional is empty only when the host has gone, and then the completion is not
    // called; otherwise the pair holds a reply or an error.
    postTaskAndReply<Outcome>(
        *ioQueue, mainQueue,
        [weakHost = weak_from_this(), bytes = std::move(*bytes)]() -> Outcome {
            auto host = weakHost.lock();
            if (!host)
                return std::nullopt; // the host is gone: nobody is left to answer
            if (host->backendDead)
                return std::make_pair(std::optional<Json>(), std::optional<std::string>("backend unavailable"));
            Outcome outcome;
            // Capturing outcome by reference works because _sendRequest calls its completion
            // before it returns, once on each path.
            host->_sendRequest(bytes, [&](std::optional<std::string> replyText, std::optional<std::string> error) {
                std::optional<Json> reply;
                if (replyText) {
                    auto parsed = Json::parse(*replyText, nullptr, false);
                    // An array or unparsable text fails this request alone: its line has been
                    // consumed, so the next reply still matches the next request.
                    if (!parsed.is_discarded() && parsed.is_object())
                        reply = std::move(parsed);
                    else
                        error = "backend reply not an object";
                }
                outcome = std::make_pair(std::move(reply), std::move(error));
            });
            return outcome;
        },
        [completion](Outcome outcome) {
            if (outcome)
                completion(outcome->first, outcome->second);
        });
}

// Requests and replies are matched by order alone, so for each line written one reply line must be
// taken or counted as owed, or the channel marked dead.
void QuarnHost::_sendRequest(const std::string& bytes, const SendCompletion& completion)
{
    assertOn(*ioQueue, "backend channel used off its io queue");
    const std::string line = bytes + "\n";

    int writeFd = toChild ? toChild->fileDescriptor() : -1;
    int readFd = fromChild ? fromChild->fileDescriptor() : -1;
    if (writeFd < 0 || readFd < 0) {
        backendDead = true;
        completion(std::nullopt, std::string("backend closed"));
        return;
    }
    auto childRunning = [this] { return task && task->isRunning(); };

    // Late replies to earlier requests come first in the pipe and are dropped here, or the new
    // request would get an old answer. Each has its own staleDeadline: two owed at 0.25 seconds
    // can take about 0.5 in all.
    while (staleReplies > 0) {
        if (!_readLineWithDeadline(_monotonicNow() + channelSettings.staleDeadline, readFd))
            break;
        --staleReplies;
    }
    if (staleReplies > 0) {
        // readTimedOut tells of the latest read only, so it is tested before anything reads again.
        // A slow child keeps its debt and this request is not written; a read that failed
        // otherwise ends the channel.
        if (readTimedOut && childRunning()) {
            completion(std::nullopt, std::string(kSlowBackend));
            return;
        }
        backendDead = true;
        completion(std::nullopt, std::string("backend closed"));
        return;
    }

    // Write the line without blocking, so that the deadline holds even against a child that
    // stopped reading. A close of the pipe by the shutdown wakes the wait through the notifier.
    int oldFlags = ::fcntl(writeFd, F_GETFL);
    if (oldFlags >= 0)
        ::fcntl(writeFd, F_SETFL, oldFlags | O_NONBLOCK);
    const int notifier = toChild->closeNotifier();
    // One deadline covers the write and the reply: of 20 seconds, a write that takes 3 leaves 17
    // for the answer.
    const double deadline = _monotonicNow() + channelSettings.exchangeDeadline;
    std::optional<std::string> writeFailure;
    size_t written = 0;
    while (written < line.size()) {
        double remaining = deadline - _monotonicNow();
        if (!(remaining > 0)) {
            writeFailure = "backend write timeout";
            break;
        }
        struct pollfd waits[2] = { { writeFd, POLLOUT, 0 }, { notifier, POLLIN, 0 } };
        struct timespec timeout = waitTime(remaining);
        int ready = ::ppoll(waits, notifier >= 0 ? 2 : 1, &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            writeFailure = "backend write select error";
            break;
        }
        if (ready == 0) {
            writeFailure = "backend write timeout";
            break;
        }
        // Checked after each wake-up and before the write, since the notifier can end the wait
        // while the pipe has no room.
        if (toChild->isClosed()) {
            // The shutdown closed the request pipe: the number now names a pipe without a reader.
            writeFailure = "backend pipe broken";
            break;
        }
        ssize_t n = ::write(writeFd, line.data() + written, line.size() - written);
        if (n >= 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        writeFailure = errno == EPIPE ? "backend pipe broken" : "backend write error";
        break;
    }
    if (oldFlags >= 0)
        ::fcntl(writeFd, F_SETFL, oldFlags);
    // Any write failure ends the channel, a timeout included: part of the line may be in the pipe,
    // and the next request would be joined to it.
    if (writeFailure) {
        backendDead = true;
        completion(std::nullopt, writeFailure);
        return;
    }

    auto replyLine = _readLineWithDeadline(deadline, readFd);
    if (!replyLine) {
        if (readTimedOut && childRunning()) {
            // The request did go out, so its reply is still owed; the next call reads and drops it
            // before writing.
            ++staleReplies;
            completion(std::nullopt, std::string(kSlowBackend));
            return;
        }
        backendDead = true;
        completion(std::nullopt, std::string("backend timeout or I/O error"));
        return;
    }

    auto reply = compactReply(*replyLine);
    if (!reply.text) {
        backendDead = true;
        completion(std::nullopt, std::string(reply.error));
        return;
    }
    completion(std::move(reply.text), std::nullopt);
}

// An empty result has two meanings: with readTimedOut set, the stream is intact and can be read
// later; without it, the buffer was cleared and the caller gives the channel up.
std::optional<std::string> QuarnHost::_readLineWithDeadline(double deadline, int fd)
{
    readTimedOut = false;
    const size_t limit = channelSettings.maxReplyLine;
    for (;;) {
        std::string line;
        // Buffered text comes first, since one read can bring several lines; a complete line is
        // returned even after the deadline.
        switch (replyLines.next(line, limit)) {
        case ReplyLineReader::Next::Line:
            return line;
        case ReplyLineReader::Next::TooLong:
            replyLines.clear();
            return std::nullopt;
        case ReplyLineReader::Next::More:
            break;
        }

        // A line started before the deadline is kept for the next exchange.
        double remaining = deadline - _monotonicNow();
        if (!(remaining > 0)) {
            readTimedOut = true;
            return std::nullopt;
        }
        struct pollfd wait = { fd, POLLIN, 0 };
        struct timespec timeout = waitTime(remaining);
        int ready = ::ppoll(&wait, 1, &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            replyLines.clear();
            return std::nullopt;
        }
        if (ready == 0) {
            readTimedOut = true;
            return std::nullopt;
        }

        char* room = replyLines.reserve(channelSettings.readChunk);
        ssize_t n = ::read(fd, room, channelSettings.readChunk);
        replyLines.commit(n > 0 ? static_cast<size_t>(n) : 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            replyLines.clear();
            return std::nullopt;
        }
        if (n == 0) {
            replyLines.clear();
            return std::nullopt;
        }
    }
}
