/*
 * Carries jobs from any thread to the GLib main loop in posting order: post appends under the
 * mutex and schedules one idle source when none is pending, and drain empties the deque on that
 * source.
 */
#include "framework/invoke/main_queue.h"

#include <glib.h>

namespace velnor::fw {

void MainQueue::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!scheduled_ && !closed_) {
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::drain), this, nullptr);
    }
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
    }
    // Destroyed here, outside the lock: a capture's destructor may post again.
}

int MainQueue::drain(void* self) {
    auto* queue = static_cast<MainQueue*>(self);
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(queue->mutex_);
            if (queue->jobs_.empty() || queue->closed_) {
                queue->scheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            job = std::move(queue->jobs_.front());
            queue->jobs_.pop_front();
        }
        // Run outside the lock, so a job may post again; the new job joins the deque and this same
        // loop runs it.
        job();
    }
}

}  // namespace velnor::fw
