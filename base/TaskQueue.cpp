#include "base/TaskQueue.h"

#include "base/SequenceCheck.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

SerialQueue::SerialQueue(std::string label)
    : m_label(std::move(label))
    , m_channel(std::make_shared<Channel>())
{
    m_worker = std::thread(run, m_channel, m_label);
}

SerialQueue::~SerialQueue()
{
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->stop = true;
        dropped.swap(m_channel->jobs);
    }
    m_channel->wake.notify_one();
    // Dropped jobs may own things whose destruction posts work; they are let go outside the lock.
    dropped.clear();
    if (m_worker.get_id() == std::this_thread::get_id())
        m_worker.detach();
    else
        m_worker.join();
}

void SerialQueue::post(Job job)
{
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->jobs.push_back(std::move(job));
    }
    m_channel->wake.notify_one();
}

bool SerialQueue::isCurrent() const { return m_worker.get_id() == std::this_thread::get_id(); }

void SerialQueue::run(std::shared_ptr<Channel> channel, std::string label)
{
    // Thread names are limited to 15 characters; the labels fit.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    for (;;) {
        Job job;
        {
            std::unique_lock lock(channel->mutex);
            channel->wake.wait(lock, [&] { return channel->stop || !channel->jobs.empty(); });
            if (channel->stop)
                return;
            job = std::move(channel->jobs.front());
            channel->jobs.pop_front();
        }
        job();
    }
}

namespace {
std::atomic<std::thread::id> gMainThreadId;
}

void markMainThread() { gMainThreadId.store(std::this_thread::get_id()); }

bool onMainThread() { return gMainThreadId.load() == std::this_thread::get_id(); }

void assertMain(const char* text)
{
    if (onMainThread())
        return;
    std::fprintf(stderr, "VelloraHost: %s\n", text);
    std::abort();
}

void assertOn(const SerialQueue& queue, const char* text)
{
    if (queue.isCurrent())
        return;
    std::fprintf(stderr, "VelloraHost: %s\n", text);
    std::abort();
}
