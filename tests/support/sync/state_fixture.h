#pragma once
// A fixture over a real sync state: its database in "<temp>/data" of a fresh
// temporary folder, built with the test's timings, events recorded or
// dropped. Nothing else is made in the folder, so a test may list it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/sync/state.h"
#include "tests/support/sync/recording_emitter.h"
#include "tests/support/sync/state_rows.h"
#include "tests/support/sync/temp_folder.h"

namespace velnor::test_support {

enum class Events { recorded, dropped };

class StateTest : public ::testing::Test {
protected:
    explicit StateTest(std::string_view prefix, sync::Timings timings = {}, Events events = Events::recorded)
        : temp_(prefix),
          emitter_(events == Events::recorded ? std::make_shared<RecordingEmitter>() : nullptr),
          timings_(timings) {}

    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty()) << "mkdtemp failed";
        auto state = sync::create_sync_state_in(emitter_, temp_.path() / "data", timings_);
        ASSERT_TRUE(state.has_value()) << state.error();
        state_.emplace(std::move(*state));
    }

    void put(const sync::sync_table::Row& row) { put_row(*state_, row); }
    void clear_rows() { delete_all_rows(*state_); }
    void break_table() { test_support::break_table(*state_); }
    std::optional<StateRow> row(const std::filesystem::path& path) { return read_row(*state_, path); }

    TempFolder temp_;
    std::shared_ptr<RecordingEmitter> emitter_;  // null when events are dropped
    std::optional<sync::SyncState> state_;

private:
    sync::Timings timings_;
};

}  // namespace velnor::test_support
