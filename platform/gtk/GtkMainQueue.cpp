/*
 * Brings posted jobs, timers and descriptor events to the default GLib main context. A posted job
 * waits in a mutex-guarded deque, and the idle source added for it takes whichever job is then at
 * the front. Timers and descriptor watches bypass the deque: their job belongs to the GLib source,
 * which ends when the returned handle is destroyed.
 */
#include "platform/gtk/GtkMainQueue.h"

#include <algorithm>
#include <cmath>
#include <glib-unix.h>
#include <glib.h>

void gtkPostToMain(std::function<void()> job)
{
    auto* heap = new std::function<void()>(std::move(job));
    // The destroy notify frees the job once the source is removed, whether or not it ran.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

// A source attached to the default main context; destroying this ends it (also when it already ended).
class GlibSource final : public TaskQueue::Source {
public:
    GlibSource(GSource* source, GSourceFunc run, Job job)
        : m_source(source)
    {
        g_source_set_callback(
            m_source, run, new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
        g_source_attach(m_source, nullptr);
    }
    ~GlibSource() override
    {
        // Unreferencing alone would leave the source attached, since the context holds its own
        // reference.
        g_source_destroy(m_source);
        g_source_unref(m_source);
    }
    GlibSource(const GlibSource&) = delete;
    GlibSource& operator=(const GlibSource&) = delete;

private:
    GSource* const m_source;
};

gboolean runJob(gpointer data, gboolean again)
{
    (*static_cast<Job*>(data))();
    return again;
}

} // namespace

std::unique_ptr<TaskQueue::Source> GtkMainQueue::watchReadable(int fd, Job ready)
{
    // Hang-up and error also wake the job, so a reader learns that the other end has closed.
    auto condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
    // A descriptor source calls back with the descriptor and condition first; GLib takes the function
    // cast to the general type.
    GUnixFDSourceFunc run
        = [](int, GIOCondition, gpointer data) -> gboolean { return runJob(data, G_SOURCE_CONTINUE); };
    return std::make_unique<GlibSource>(g_unix_fd_source_new(fd, condition), G_SOURCE_FUNC(run), std::move(ready));
}

std::unique_ptr<TaskQueue::Source> GtkMainQueue::runAfter(double seconds, Job job)
{
    // Rounding up keeps a timer from firing early: 0.0001 s becomes 1 ms, not 0. The upper bound
    // gives 4,000,000,000 ms, which still fits a 32-bit guint.
    double milliseconds = std::ceil(std::clamp(seconds, 0.0, 4.0e6) * 1000.0);
    GSourceFunc run = [](gpointer data) -> gboolean { return runJob(data, G_SOURCE_REMOVE); };
    return std::make_unique<GlibSource>(g_timeout_source_new(static_cast<guint>(milliseconds)), run, std::move(job));
}

std::shared_ptr<GtkMainQueue> GtkMainQueue::make()
{
    std::shared_ptr<GtkMainQueue> queue(new GtkMainQueue);
    queue->m_self = queue;
    return queue;
}

void GtkMainQueue::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    // Queued before its source exists, so the source finds a job waiting. The weak reference lets
    // the queue die first; its remaining jobs are then dropped.
    gtkPostToMain([weakSelf = m_self] {
        if (auto queue = weakSelf.lock())
            queue->runOldest();
    });
}

void GtkMainQueue::runOldest()
{
    // Moved out so that it runs unlocked: a job may call post(), which takes the same
    // non-recursive mutex.
    Job job;
    {
        std::lock_guard lock(m_mutex);
        if (m_jobs.empty())
            return;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
    }
    job();
}
