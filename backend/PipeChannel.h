// The channel over the two pipes to the supervised child: one compact JSON request line out, one
// reply line back, replies matched by order alone.
//
// Several requests queued together go out together (as many as the request pipe holds at once), and
// their replies are read in turn: the backend still answers one line at a time, in order, but the
// pipes and the supervisor are not left idle between them.
//
// It owns the host's ends of the pipes and the channel's state (dead or not, replies still owed
// after a missed deadline, bytes read past the last reply). The state is touched only on the io
// queue, one exchange at a time, so it needs no lock; closeRequests() may come from any thread
// because PipeEnd keeps the descriptor number reserved until the channel is gone.
#pragma once

#include "backend/BackendChannel.h"
#include "backend/PipeEnd.h"
#include "backend/ReplyLines.h"
#include "base/UniqueFd.h"

#include <cstdint>
#include <memory>

class ChildProcess;
class SerialQueue;

class PipeChannel final : public BackendChannel {
public:
    // `child` is asked whether it still runs, to tell a slow backend from a gone one.
    PipeChannel(std::shared_ptr<const ChildProcess> child, UniqueFd requestEnd, UniqueFd replyEnd,
        ChannelSettings settings, std::weak_ptr<const SerialQueue> ioQueue);

    ExchangeResult exchange(const std::string& request) override;
    std::vector<ExchangeResult> exchangeAll(const std::vector<std::string>& requests, const Answered& early) override;
    void markDead() override;
    void closeRequests() override;

    // The host's write end of the request pipe and read end of the reply pipe.
    const PipeEnd& requestEnd() const { return m_toChild; }
    const PipeEnd& replyEnd() const { return m_fromChild; }

    // The monotonic clock in seconds; every deadline of the channel is on it.
    static double _monotonicNow();

private:
    // One exchange on the pipes: the parsed reply, which may still be an array (exchange() refuses
    // it), or the error that ended it.
    ExchangeResult _sendRequest(const std::string& bytes);
    // Writes requests[first...] (as many as fit the request pipe at once) and reads their replies into
    // `ready`; returns the index after the last one sent.
    size_t _sendTogether(const std::vector<std::string>& requests, size_t first, std::vector<ExchangeResult>& ready,
        const Answered& early);
    // Reads and drops the replies still owed; a refusal of the request when one did not come.
    std::optional<ExchangeResult> drainOwedReplies(int readFd);
    // Writes the whole line before the deadline without blocking past it; the failure's text or null.
    const char* writeLine(const std::string& line, int writeFd, double deadline);
    std::optional<std::string> _readLineWithDeadline(double deadline, int fd);

    ExchangeResult failed(std::string error);
    bool childRunning() const;
    void assertOnQueue() const;

    const std::shared_ptr<const ChildProcess> m_child;
    PipeEnd m_toChild;
    PipeEnd m_fromChild;
    const ChannelSettings m_settings;
    const std::weak_ptr<const SerialQueue> m_ioQueue;
    bool m_dead { false };
    uint64_t m_staleReplies { 0 };
    bool m_readTimedOut { false }; // the last line read ended because its deadline passed
    ReplyLineReader m_replyLines; // bytes read past the last reply line
    // Request bytes written together at most: what the request pipe holds, so that the write never
    // waits on the child while its replies wait on us.
    size_t m_togetherBytes { 4096 };
};
