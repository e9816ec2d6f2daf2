#include "platform/gtk/GtkMainQueue.h"

#include <glib.h>

void gtkPostToMain(std::function<void()> job)
{
    auto* heap = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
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
    gtkPostToMain([weakSelf = m_self] {
        if (auto queue = weakSelf.lock())
            queue->runOldest();
    });
}

void GtkMainQueue::runOldest()
{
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
