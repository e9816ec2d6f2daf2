/*
 * Runs posted jobs in order on one worker thread per SerialQueue, and remembers which thread is
 * the main one for assertions. post() and run() share the job list and the stop flag under one
 * mutex.
 */
#include "platform/TaskQueue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

SerialQueue::SerialQueue(std::string label)
    : m_label(std::move(label))
{
    m_worker = std::thread([this] { run(); });
}

// Lets the job in progress finish but drops those still waiting, since run() tests m_stop before
// it takes another.
SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_worker.get_id() == std::this_thread::get_id())
        m_worker.detach();
    else
        m_worker.join();
}

void SerialQueue::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

bool SerialQueue::isCurrent() const { return m_worker.get_id() == std::this_thread::get_id(); }

void SerialQueue::run()
{
    // Thread names are limited to 15 characters; the label fits.
    pthread_setname_np(pthread_self(), m_label.substr(0, 15).c_str());
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs without the lock, so a job may post to its own queue without deadlock.
        job();
    }
}

namespace {
// Until markMainThread() has run, this matches no thread and assertMain() aborts everywhere.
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
