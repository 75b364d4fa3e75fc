/*
 * Runs a task on a detached thread. If the task throws, or no thread can be started for it, the
 * failure is turned into text and passed to the handler, or written to standard error when there
 * is none.
 */
#include "framework/runtime/spawn.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace velnor::runtime {
namespace {

struct Job {
    Task task;
    TaskFailure on_failure;

    void fail(std::string what) {
        if (on_failure) {
            on_failure(std::move(what));
        } else {
            std::fprintf(stderr, "velnor: a detached task failed: %s\n", what.c_str());
        }
    }
};


}  // namespace

void spawn(Task task, TaskFailure on_failure) {
    // The job is shared so that both the thread and the system_error branch can reach it; if
    // starting the thread throws, the lambda's copy is already gone and the caller's branch
    // reports the failure.
    auto job = std::make_shared<Job>(Job{std::move(task), std::move(on_failure)});
    try {
        std::thread([job] {
            try {
                job->task();
                // What the task holds goes now, not when the handler does.
                job->task = nullptr;
            } catch (...) {
                // The task is cleared before the handler runs, so its captures are released even
                // if the handler blocks.
                job->task = nullptr;
                try {
                    job->fail(exception_text(std::current_exception()));
                } catch (...) {
                    // A handler that throws has been told all it can be.
                }
            }
        }).detach();
    } catch (const std::system_error& error) {
        // This branch runs on the caller's thread and the task never ran; a handler that throws
        // here propagates out of spawn.
        job->task = nullptr;
        job->fail(std::string("no thread for the task: ") + error.what());
    }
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
