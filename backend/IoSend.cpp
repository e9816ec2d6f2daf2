// The one way the host's subsystems reach the backend: a request is checked and serialised on the
// caller's thread, exchanged on the io queue, and answered on the main queue.
#include "backend/BackendChannel.h"
#include "backend/ReplyLines.h"
#include "host/QuarnHost.h"

void QuarnHost::_ioSend(const Json& request, BackendCompletion completion)
{
    auto answerNow = [queue = mainQueue, completion](std::string error) {
        queue->post([completion, error = std::move(error)] { completion(std::nullopt, error); });
    };

    // A request that cannot be serialised (text that is not valid UTF-8) serialises to nothing.
    auto bytes = compactDump(request);
    if (!bytes || bytes->empty() || bytes->size() > channelSettings.maxRequestBytes) {
        answerNow("request too large");
        return;
    }
    if (!channel) {
        answerNow("backend closed"); // the backend was never started
        return;
    }

    // The io queue gets only the bytes and the channel, never the host; the completion (and whatever
    // of the caller's it holds) stays with the main thread. The host's channel is held weakly: once
    // the host is gone, a request still queued is dropped without a completion.
    using Outcome = std::optional<ExchangeResult>;
    postTaskAndReply<Outcome>(
        *ioQueue, mainQueue,
        [weakChannel = std::weak_ptr<BackendChannel>(channel), bytes = std::move(*bytes)]() -> Outcome {
            auto live = weakChannel.lock();
            if (!live)
                return std::nullopt;
            return live->exchange(bytes);
        },
        [completion](Outcome outcome) {
            if (outcome)
                completion(std::move(outcome->reply), std::move(outcome->error));
        });
}
