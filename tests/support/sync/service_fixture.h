#pragma once
// StateTest with the test service on loopback and the sync folder
// "<temp>/sync". With Settings::stored the settings name both and a context
// is made, as a started sync would have them; with Settings::untouched the
// test starts the engine itself, and no context holds the state's cells.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/sync/state.h"
#include "tests/support/sync/state_fixture.h"
#include "tools/test_service/test_service.h"

namespace velnor::test_support {

enum class Settings { stored, untouched };

class ServiceStateTest : public StateTest {
protected:
    explicit ServiceStateTest(std::string_view prefix, sync::Timings timings = {},
                              Settings settings = Settings::stored)
        : StateTest(prefix, timings), settings_(settings) {}

    void SetUp() override {
        auto started = service_.start();
        ASSERT_TRUE(started.has_value()) << "test service: " << started.error();
        StateTest::SetUp();
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(folder());
        if (settings_ == Settings::untouched) return;
        state_->settings->store(
            sync::SyncSettings{true, folder().string(), service_.base_url(), service_.token_for_account()});
        context_.emplace(sync::make_sync_context(*state_));
    }

    std::filesystem::path folder() const { return temp_.path() / "sync"; }

    test_service::TestService service_;
    std::optional<sync::SyncContext> context_;

private:
    Settings settings_;
};

}  // namespace velnor::test_support
