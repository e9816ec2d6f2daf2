// The host's line to its backend, as the host sees it: one exchange at a time, on the io queue or,
// for a lone request on an open line, on the main thread.
// PipeChannel (backend/PipeChannel.h) is the real one, over the pipes to the supervised child;
// tests of what sits above it put a scripted one in its place.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Deadlines and limits of the backend channel. Tests shorten the deadlines; the host uses these values.
struct ChannelSettings {
    double exchangeDeadline { 20.0 };
    double staleDeadline { 0.25 };
    size_t maxRequestBytes { 8192 };
    size_t maxReplyLine { 2097152 };
    size_t readChunk { 65536 };
};

// What one exchange came to: exactly one of reply (a JSON object) and error (the channel's text).
// The one failure shape of the channel's layer, also inside PipeChannel.
struct ExchangeResult {
    std::optional<nlohmann::json> reply;
    std::optional<std::string> error;
};

class BackendChannel {
public:
    virtual ~BackendChannel() = default;

    // Io queue only. Sends one request (compact JSON text without its line feed) and waits for its
    // reply.
    virtual ExchangeResult exchange(const std::string& request) = 0;
    // Io queue only. Sends the requests in order and answers each, in order: the outcomes are handed to
    // `early` in groups whenever the channel is about to wait for more, and the last group is returned.
    // Every request gets exactly one outcome. This one exchanges them one at a time.
    using Answered = std::function<void(std::vector<ExchangeResult>)>;
    virtual std::vector<ExchangeResult> exchangeAll(const std::vector<std::string>& requests, const Answered& early)
    {
        std::vector<ExchangeResult> ready;
        for (const auto& request : requests) {
            if (!ready.empty())
                early(std::exchange(ready, {}));
            ready.push_back(exchange(request));
        }
        return ready;
    }
    // Main thread only, while the io queue has no exchange in hand. One exchange without the io queue:
    // the request is written at once and `answered` runs later on the main thread with its outcome
    // (never inside this call). False when it cannot go this way: nothing was written, and the request
    // goes by the io queue. This one never takes a request.
    using Answer = std::function<void(ExchangeResult)>;
    virtual bool exchangeOnMain(const std::string& /*request*/, Answer /*answered*/) { return false; }
    // Any thread. The child has ended: every later exchange fails with "backend unavailable".
    virtual void markDead() = 0;
    // Any thread. Ends the backend's input, which is the supervisor's one stop request; an exchange
    // under way ends with a failure, and later ones fail.
    virtual void closeRequests() = 0;
};
