/*
 * Keeps the real system-call table and an atomic pointer to the table in force; sys() reads that
 * pointer. Each override builds a full table from its own entries plus those in force, installs
 * it, and puts the previous pointer back when it ends. Nested overrides therefore behave as a
 * stack.
 */
#include "platform/system_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>

namespace velnor::platform {
namespace {

const SystemCalls kReal{
    [](int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); },
    [](int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); },
    [](int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); },
    [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
        return ::renameat2(from_dir, from, to_dir, to, flags);
    },
    [](int from_dir, const char* from, int to_dir, const char* to, int flags) {
        return ::linkat(from_dir, from, to_dir, to, flags);
    },
};

// Release stores paired with acquire loads mean a thread that reads the pointer also sees the
// fully built table.
std::atomic<const SystemCalls*> in_force{&kReal};

template <class F>
void keep_unless_set(F& entry, const F& current) {
    if (!entry) entry = current;
}

}  // namespace

const SystemCalls& sys() { return *in_force.load(std::memory_order_acquire); }

const SystemCalls& real_system_calls() { return kReal; }

SystemCallsOverride::SystemCallsOverride(SystemCalls replacement)
    : table_(std::move(replacement)), previous_(in_force.load(std::memory_order_acquire)) {
    // Empty entries take the one in force, so a test can replace a single call, and an inner
    // override keeps an outer override's fakes.
    keep_unless_set(table_.inotify_add_watch, previous_->inotify_add_watch);
    keep_unless_set(table_.read, previous_->read);
    keep_unless_set(table_.openat, previous_->openat);
    keep_unless_set(table_.renameat2, previous_->renameat2);
    keep_unless_set(table_.linkat, previous_->linkat);
    in_force.store(&table_, std::memory_order_release);
}

// Restores the previous table, not the real one, so overrides must end in the reverse order of
// their creation.
SystemCallsOverride::~SystemCallsOverride() { in_force.store(previous_, std::memory_order_release); }

}  // namespace velnor::platform
