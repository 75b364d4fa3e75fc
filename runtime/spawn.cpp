/*
 * Runs each task on its own detached std::thread and records its end in a shared Done flag that
 * handles wait on. The thread runs the task, passes any exception's text to the handler, drops
 * both callables and only then marks Done, so a joiner never returns while captures still live.
 * When no thread can be made, the caller reports it and marks Done itself.
 */
#include "runtime/spawn.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velnor::runtime {

// Shared by the job and every handle copy; ended only goes from false to true, and notify_all
// wakes every joiner at once.
struct TaskHandle::Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;

    void mark() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
};

namespace {

struct Job {
    Task task;
    TaskFailure on_failure;
    std::shared_ptr<TaskHandle::Done> done;

    void fail(std::string what) {
        if (on_failure) {
            on_failure(std::move(what));
        } else {
            std::fprintf(stderr, "velnor: a detached task failed: %s\n", what.c_str());
        }
    }
};

}  // namespace

bool TaskHandle::ended() const {
    // A default-constructed handle has no Done and counts as ended.
    if (!done_) return true;
    std::lock_guard lock(done_->mutex);
    return done_->ended;
}

void TaskHandle::join() const {
    if (!done_) return;
    std::unique_lock lock(done_->mutex);
    done_->changed.wait(lock, [&] { return done_->ended; });
}

bool TaskHandle::join_for(std::chrono::nanoseconds limit) const {
    if (!done_) return true;
    std::unique_lock lock(done_->mutex);
    return done_->changed.wait_for(lock, limit, [&] { return done_->ended; });
}

TaskHandle spawn(Task task, TaskFailure on_failure) {
    auto done = std::make_shared<TaskHandle::Done>();
    auto job = std::make_shared<Job>(Job{std::move(task), std::move(on_failure), done});
    try {
        std::thread([job] {
            try {
                job->task();
                // What the task holds goes now, not when the handler does.
                job->task = nullptr;
            } catch (...) {
                job->task = nullptr;
                try {
                    job->fail(exception_text(std::current_exception()));
                } catch (...) {
                    // A handler that throws has been told all it can be.
                }
            }
            job->on_failure = nullptr;
            job->done->mark();
        }).detach();
    } catch (const std::system_error& error) {
        job->task = nullptr;
        job->fail(std::string("no thread for the task: ") + error.what());
        done->mark();
    }
    return TaskHandle(std::move(done));
}

std::string exception_text(const std::exception_ptr& caught) {
    try {
        std::rethrow_exception(caught);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace velnor::runtime
