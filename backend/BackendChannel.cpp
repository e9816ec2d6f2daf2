// The line protocol with the backend: one compact JSON request line out, one reply line back,
// one exchange at a time on ioQueue.
#include "backend/ChildProcess.h"
#include "backend/PipeEnd.h"
#include "host/QuarnHost.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr const char* kSlowBackend = "Resolve is slow to answer right now; the app is waiting and will carry on";
// Replies nested deeper than this are refused as malformed: serialising such a value again would
// recurse once per level and could exhaust the worker's stack.
constexpr size_t kMaxReplyDepth = 512;

using SendCompletion = std::function<void(std::optional<std::string>, std::optional<std::string>)>;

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

// True when the nesting of arrays and objects in `text` stays within kMaxReplyDepth.
bool nestingWithinLimit(const std::string& text)
{
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxReplyDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return true;
}

std::optional<std::string> compactDump(const Json& value)
{
    try {
        return value.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
    auto post = [queue = mainQueue, completion](std::optional<Json> reply, std::optional<std::string> error) {
        queue->post([completion, reply = std::move(reply), error = std::move(error)] { completion(reply, error); });
    };

    // A request that cannot be serialised (text that is not valid UTF-8) serialises to nothing.
    auto bytes = compactDump(request);
    if (!bytes || bytes->empty() || bytes->size() > channelSettings.maxRequestBytes) {
        post(std::nullopt, std::string("request too large"));
        return;
    }

    // The completion (and whatever the caller's objects it holds) stays with the main thread; the io
    // queue gets only the bytes and hands back the outcome.
    using Outcome = std::optional<std::pair<std::optional<Json>, std::optional<std::string>>>;
    postTaskAndReply<Outcome>(
        *ioQueue, mainQueue,
        [weakHost = weak_from_this(), bytes = std::move(*bytes)]() -> Outcome {
            auto host = weakHost.lock();
            if (!host)
                return std::nullopt; // the host is gone: nobody is left to answer
            if (host->backendDead)
                return std::make_pair(std::optional<Json>(), std::optional<std::string>("backend unavailable"));
            Outcome outcome;
            host->_sendRequest(bytes, [&](std::optional<std::string> replyText, std::optional<std::string> error) {
                std::optional<Json> reply;
                if (replyText) {
                    auto parsed = Json::parse(*replyText, nullptr, false);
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

void QuarnHost::_sendRequest(const std::string& bytes, const SendCompletion& completion)
{
    const std::string line = bytes + "\n";

    int writeFd = toChild ? toChild->fileDescriptor() : -1;
    int readFd = fromChild ? fromChild->fileDescriptor() : -1;
    if (writeFd < 0 || readFd < 0) {
        backendDead = true;
        completion(std::nullopt, std::string("backend closed"));
        return;
    }
    auto childRunning = [this] { return task && task->isRunning(); };

    while (staleReplies > 0) {
        if (!_readLineWithDeadline(_monotonicNow() + channelSettings.staleDeadline, readFd))
            break;
        --staleReplies;
    }
    if (staleReplies > 0) {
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
    if (writeFailure) {
        backendDead = true;
        completion(std::nullopt, writeFailure);
        return;
    }

    auto replyLine = _readLineWithDeadline(deadline, readFd);
    if (!replyLine) {
        if (readTimedOut && childRunning()) {
            ++staleReplies;
            completion(std::nullopt, std::string(kSlowBackend));
            return;
        }
        backendDead = true;
        completion(std::nullopt, std::string("backend timeout or I/O error"));
        return;
    }

    Json parsed;
    if (nestingWithinLimit(*replyLine))
        parsed = Json::parse(*replyLine, nullptr, false);
    else
        parsed = Json(Json::value_t::discarded);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
        backendDead = true;
        completion(std::nullopt, std::string("backend malformed reply"));
        return;
    }
    auto text = compactDump(parsed);
    if (!text) {
        backendDead = true;
        completion(std::nullopt, std::string("backend reply re-serialisation failed"));
        return;
    }
    completion(std::move(text), std::nullopt);
}

std::optional<std::string> QuarnHost::_readLineWithDeadline(double deadline, int fd)
{
    std::string buffer;
    if (readCarry)
        buffer = std::move(*readCarry);
    else
        buffer.reserve(channelSettings.readChunk);
    readCarry.reset();
    readTimedOut = false;

    const size_t limit = channelSettings.maxReplyLine;
    size_t searched = 0; // bytes already known to hold no line feed
    for (;;) {
        const void* found = std::memchr(buffer.data() + searched, '\n', buffer.size() - searched);
        if (found) {
            size_t offset = static_cast<size_t>(static_cast<const char*>(found) - buffer.data());
            if (offset > limit)
                return std::nullopt;
            if (offset + 1 < buffer.size())
                readCarry = buffer.substr(offset + 1);
            buffer.resize(offset);
            return buffer;
        }
        searched = buffer.size();
        if (buffer.size() > limit)
            return std::nullopt;

        auto timedOut = [&] {
            readTimedOut = true;
            if (!buffer.empty())
                readCarry = std::move(buffer);
            return std::nullopt;
        };
        double remaining = deadline - _monotonicNow();
        if (!(remaining > 0))
            return timedOut();
        struct pollfd wait = { fd, POLLIN, 0 };
        struct timespec timeout = waitTime(remaining);
        int ready = ::ppoll(&wait, 1, &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (ready == 0)
            return timedOut();

        size_t before = buffer.size();
        buffer.resize(before + channelSettings.readChunk);
        ssize_t n = ::read(fd, buffer.data() + before, channelSettings.readChunk);
        if (n < 0) {
            buffer.resize(before);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return std::nullopt;
        buffer.resize(before + static_cast<size_t>(n));
    }
}
