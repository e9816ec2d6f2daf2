// Posting to the GLib main loop: the one primitive every GTK piece uses, and the main queue built on it.
#pragma once

#include "base/TaskQueue.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Runs `job` on the main loop at its next turn, never inside the caller (one idle source of default
// priority). Callable from any thread. Engine and server callbacks report stops this way so that the
// handler is never entered from inside them.
void gtkPostToMain(std::function<void()> job);

// The main queue on the GLib main loop. Every post adds one idle source that runs the oldest queued
// job, so jobs run in posting order whatever order GLib dispatches the sources in, and a nested loop
// (the modal alert) still runs jobs posted while it is up.
class GtkMainQueue final : public TaskQueue {
public:
    static std::shared_ptr<GtkMainQueue> make();
    void post(Job job) override;
    std::unique_ptr<Source> watchReadable(int fd, Job ready) override;
    std::unique_ptr<Source> runAfter(double seconds, Job job) override;

private:
    GtkMainQueue() = default;
    void runOldest();

    std::mutex m_mutex;
    std::deque<Job> m_jobs;
    std::weak_ptr<GtkMainQueue> m_self;
};
