// The one way the host's subsystems reach the backend: a request is checked and serialised on the
// caller's thread, exchanged on the io queue, and answered on the main queue.
//
// The io queue has at most one hand-over of requests at a time. Requests that come while it has one
// wait in ioOutbox and go over together when it is done, so that several requests in flight share
// the pipes' writes, reads and wake-ups; a request on its own goes over at once.
#include "backend/BackendChannel.h"
#include "backend/ReplyLines.h"
#include "host/QuarnHost.h"

void QuarnHost::_ioSend(const Json& request, BackendCompletion completion)
{
    assertMain("main only");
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
    ioOutbox.push_back(std::move(*bytes));
    ioAwaiting.push_back(std::move(completion));
    if (!ioInHand)
        _ioHandOver();
}

void QuarnHost::_ioHandOver()
{
    if (ioOutbox.empty())
        return;
    ioInHand = true;
    // The io queue gets only the bytes and the channel, never the host or a completion. The host's
    // channel is held weakly: once the host is gone, requests still queued are dropped unanswered.
    auto work = [weakChannel = std::weak_ptr<BackendChannel>(channel), requests = std::exchange(ioOutbox, {}),
                    weakHost = weak_from_this(), queue = mainQueue] {
        auto live = weakChannel.lock();
        if (!live)
            return;
        auto answer = [&weakHost, &queue](std::vector<ExchangeResult> outcomes, bool last) {
            queue->post([weakHost, outcomes = std::move(outcomes), last]() mutable {
                if (auto host = weakHost.lock())
                    host->_ioAnswered(std::move(outcomes), last);
            });
        };
        auto rest = live->exchangeAll(
            requests, [&answer](std::vector<ExchangeResult> outcomes) { answer(std::move(outcomes), false); });
        answer(std::move(rest), true);
    };
    ioQueue->post(std::move(work));
}

void QuarnHost::_ioAnswered(std::vector<ExchangeResult> outcomes, bool last)
{
    for (auto& outcome : outcomes) {
        if (ioAwaiting.empty())
            break;
        // Taken off first: a completion may send a request of its own, which waits behind the rest.
        BackendCompletion completion = std::move(ioAwaiting.front());
        ioAwaiting.pop_front();
        completion(std::move(outcome.reply), std::move(outcome.error));
    }
    if (last) {
        ioInHand = false;
        _ioHandOver();
    }
}
