// The one way the host's subsystems reach the backend: a request is checked and serialised on the
// caller's thread, exchanged on the io queue or from the main thread, and answered on the main queue.
//
// One hand-over of requests is in hand at a time. Requests that come meanwhile wait in ioOutbox and
// go over together when it is done, so that several requests in flight share the pipes' writes,
// reads and wake-ups. A request on its own goes at once: from the main thread itself when the
// channel can (an open line, nothing owed), else by the io queue.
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
    if (ioOutbox.size() == 1) {
        // A lone request goes from here when the line is open: its reply comes by a watch on the main
        // loop, without the io queue's thread in between.
        std::weak_ptr<QuarnHost> weakHost = weak_from_this();
        auto answered = [weakHost](ExchangeResult outcome) {
            std::vector<ExchangeResult> outcomes;
            outcomes.push_back(std::move(outcome));
            if (auto host = weakHost.lock())
                host->_ioAnswered(std::move(outcomes), true);
        };
        if (channel->exchangeOnMain(ioOutbox.front(), std::move(answered))) {
            ioOutbox.clear();
            return;
        }
    }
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
