// Queues that hand work between threads. The host's logic never takes a lock itself:
// each piece of state belongs to one queue, and work moves by posting to another queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using Job = std::function<void()>;

// A queue of jobs. Jobs posted to one queue run one at a time, in the order posted,
// and a job never runs inside the post() call that queued it.
class TaskQueue {
public:
    virtual ~TaskQueue() = default;
    virtual void post(Job job) = 0;

    // A watch or a timer on the queue's event loop. Destroying it, on the queue's own thread, ends it:
    // its job never runs after that.
    class Source {
    public:
        virtual ~Source() = default;
    };
    // Queues with an event loop (the main queue) only; others return nothing. Called on the queue's
    // thread. `ready` runs on the queue whenever `fd` is readable, has hung up or failed, until the
    // source is destroyed; it may destroy its own source.
    virtual std::unique_ptr<Source> watchReadable(int /*fd*/, Job /*ready*/) { return nullptr; }
    // As watchReadable: `job` runs once on the queue `seconds` from now (whole milliseconds, rounded
    // up), unless the source is destroyed first.
    virtual std::unique_ptr<Source> runAfter(double /*seconds*/, Job /*job*/) { return nullptr; }
};

// A serial queue with one worker thread of its own ("quarn.io", "quarn.media.read").
// The worker runs until the queue is destroyed; jobs still queued then are dropped.
class SerialQueue final : public TaskQueue {
public:
    explicit SerialQueue(std::string label);
    // Jobs still queued are dropped. Called on the worker itself (a job let go of the queue's last
    // owner), the worker finishes that job and then ends.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Job job) override;
    const std::string& label() const { return m_label; }
    // True when called from this queue's worker thread.
    bool isCurrent() const;

private:
    // Shared with the worker thread, so that it outlives a queue destroyed from inside a job.
    struct Channel {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        bool stop { false };
    };
    static void run(std::shared_ptr<Channel> channel, std::string label);

    std::string m_label;
    std::shared_ptr<Channel> m_channel;
    std::thread m_worker;
};

// Runs `work` on `worker`, then `reply` with its result on `origin`. Everything `reply` captures is
// created, used and released on `origin`: the worker hands it over before it posts, so it never holds
// the last reference (objects of the desktop toolkit must not be released on a worker). Only if
// `worker` drops the job unrun (its queue is destroyed) is `reply` released where that happens.
template <typename Result>
void postTaskAndReply(TaskQueue& worker, std::shared_ptr<TaskQueue> origin, std::function<Result()> work,
    std::function<void(Result)> reply)
{
    auto handOver = std::make_shared<std::function<void(Result)>>(std::move(reply));
    worker.post([origin = std::move(origin), work = std::move(work), handOver] {
        std::function<void(Result)> taken = std::move(*handOver);
        *handOver = nullptr;
        Result result = work();
        origin->post([taken = std::move(taken), result = std::move(result)]() mutable { taken(std::move(result)); });
    });
}

// The thread that runs the event loop. markMainThread() is called once, first thing in main()
// (or by a test that plays the main thread); assertMain() aborts with "VelloraHost: <text>"
// when called from any other thread.
void markMainThread();
bool onMainThread();
void assertMain(const char* text);
