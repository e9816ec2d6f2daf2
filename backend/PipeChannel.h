// The channel over the two pipes to the supervised child: one compact JSON request line out, one
// reply line back, replies matched by order alone.
//
// Several requests queued together go out together (as many as the request pipe holds at once), and
// their replies are read in turn: the backend still answers one line at a time, in order, but the
// pipes and the supervisor are not left idle between them.
//
// A lone request on an open line (nothing owed, nothing else in hand) goes from the main thread: it
// is written at once and the reply is read by a watch on the main loop, so that neither way crosses
// to the io queue's thread and back. Everything else (requests queued together, owed replies, large
// requests, a closed or dead line) goes by the io queue.
//
// It owns the host's ends of the pipes and the channel's state (dead or not, replies still owed
// after a missed deadline, bytes read past the last reply). The state is touched by one exchange at a
// time, on the io queue or, for a lone request, on the main thread: the host hands the line from one
// to the other only between exchanges, through its queues, so it needs no lock. Dead or not is also
// set by the child's end and so is atomic; closeRequests() may come from any thread because PipeEnd
// keeps the descriptor number reserved until the channel is gone.
#pragma once

#include "backend/BackendChannel.h"
#include "backend/PipeEnd.h"
#include "backend/ReplyLines.h"
#include "base/TaskQueue.h"
#include "base/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <memory>

class ChildProcess;

class PipeChannel final : public BackendChannel, public std::enable_shared_from_this<PipeChannel> {
public:
    // `child` is asked whether it still runs, to tell a slow backend from a gone one. `mainQueue`
    // watches the reply pipe for exchanges on the main thread; without it every exchange takes the io
    // queue.
    PipeChannel(std::shared_ptr<const ChildProcess> child, UniqueFd requestEnd, UniqueFd replyEnd,
        ChannelSettings settings, std::weak_ptr<const SerialQueue> ioQueue, std::shared_ptr<TaskQueue> mainQueue = {});
    ~PipeChannel() override;
    PipeChannel(const PipeChannel&) = delete;
    PipeChannel& operator=(const PipeChannel&) = delete;

    ExchangeResult exchange(const std::string& request) override;
    bool exchangeOnMain(const std::string& request, Answer answered) override;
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

    // The exchange on the main thread: more of its reply has come, or its deadline passed.
    void _replyReadable();
    void _replyDeadline();
    void _answerOnMain(ExchangeResult outcome);

    ExchangeResult failed(std::string error);
    bool childRunning() const;
    void assertOnQueue() const;

    const std::shared_ptr<const ChildProcess> m_child;
    PipeEnd m_toChild;
    PipeEnd m_fromChild;
    const ChannelSettings m_settings;
    const std::weak_ptr<const SerialQueue> m_ioQueue;
    const std::shared_ptr<TaskQueue> m_mainQueue;
    std::atomic<bool> m_dead { false };
    uint64_t m_staleReplies { 0 };
    bool m_readTimedOut { false }; // the last line read ended because its deadline passed
    ReplyLineReader m_replyLines; // bytes read past the last reply line
    // Request bytes written together at most: what the request pipe holds, so that the write never
    // waits on the child while its replies wait on us.
    size_t m_togetherBytes { 4096 };
    bool m_writeNeverBlocks { false }; // the request pipe's end was made non-blocking
    // The exchange under way on the main thread: whom to answer, the watch on the reply pipe and the
    // deadline's timer (all empty otherwise).
    Answer m_mainAnswer;
    std::unique_ptr<TaskQueue::Source> m_replyWatch;
    std::unique_ptr<TaskQueue::Source> m_deadlineTimer;
};
