/*
 * Provides helpers for plugin tests. TempDir creates a randomly named folder under the system temp
 * directory and deletes it on destruction. TestHost answers a plugin's host queries with fixed
 * values and a given data folder, and records emitted events under a mutex. request builds an
 * InvokeRequest, and call hands it to a plugin and blocks until the reply arrives or the deadline
 * passes, turning a timeout into an error result.
 */
#pragma once
// A PluginHost for plugin tests: a temporary data folder, recorded events, no
// windows. `call` invokes a plugin and waits for its reply with a generous
// deadline, whichever thread replies.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "framework/invoke/plugin.h"

namespace velnor::fw::testing {

class TempDir {
public:
    TempDir() {
        std::random_device random;
        // The random suffix makes it unlikely that two test runs share a folder.
        path_ = std::filesystem::temp_directory_path() / ("velnor-test-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted because each copy's destructor would remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class TestHost final : public PluginHost {
public:
    explicit TestHost(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    std::filesystem::path app_data_dir() const override { return data_dir_; }
    std::string product_name() const override { return "Velnor Drive"; }
    std::string version() const override { return "0.2.2"; }
    std::string identifier() const override { return "com.velnor.drive"; }
    void emit(std::string_view event, const Json& payload) override {
        // A plugin may emit from whichever thread it works on, so appends are serialized.
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    // Runs fn at once on the calling thread; no main loop is involved, so its effects are visible
    // when this returns.
    void run_on_main(std::function<void()> fn) override { fn(); }
    void* native_window(std::string_view) override { return nullptr; }

private:
    std::filesystem::path data_dir_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

inline InvokeRequest request(std::string command, Json args, Scope command_scope = {}, Scope global_scope = {}) {
    // The window label and origin are fixed, so only the command, arguments and scopes vary
    // between tests.
    return InvokeRequest{"main", "velnor://localhost", std::move(command), std::move(args),
                         std::move(command_scope), std::move(global_scope)};
}

inline InvokeResult call(Plugin& plugin, PluginHost& host, InvokeRequest req,
                         std::chrono::seconds deadline = std::chrono::seconds(20)) {
    // The promise is shared with the callback, so a reply that comes after call has timed out and
    // returned still has a live promise to set.
    auto promise = std::make_shared<std::promise<InvokeResult>>();
    auto future = promise->get_future();
    plugin.invoke(host, std::move(req), [promise](InvokeResult result) { promise->set_value(std::move(result)); });
    // A missed deadline becomes an error result instead of a hung test.
    if (future.wait_for(deadline) != std::future_status::ready) return std::unexpected(Json("test: no reply in time"));
    return future.get();
}

// A readable failure message for EXPECT/ASSERT.
inline std::string text_of(const InvokeResult& result) {
    return result ? result->dump() : "error: " + result.error().dump();
}

}  // namespace velnor::fw::testing
