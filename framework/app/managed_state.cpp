/*
 * Keeps at most one shared value per type behind a single mutex, so managing and looking up state
 * may happen from any thread.
 */
#include "framework/app/managed_state.h"

namespace velnor::fw {

bool ManagedState::manage_any(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedState::get_any(std::type_index type) const {
    std::lock_guard lock(mutex_);
    // A type never managed yields null here, which get() turns into the not_managed_text error for
    // the command's argument.
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
}

std::string ManagedState::not_managed_text(std::string_view argument, std::string_view command) {
    return "state not managed for argument `" + std::string(argument) + "` of command `" + std::string(command) +
           "`: the application must manage() it before the command is used";
}

}  // namespace velnor::fw
