#pragma once
// Values the application hands to the framework, one per type, kept for the
// life of the process and found again by their type.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace velnor::fw {

class ManagedState {
public:
    // False (and `value` dropped) when a value of this type is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return manage_any(typeid(T), std::move(value));
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        return std::static_pointer_cast<T>(get_any(typeid(T)));
    }

    // The value, or the framework's text that the argument's state is not managed.
    template <class T>
    std::expected<std::shared_ptr<T>, std::string> get(std::string_view argument, std::string_view command) const {
        if (auto value = try_get<T>()) return value;
        return std::unexpected(not_managed_text(argument, command));
    }

    static std::string not_managed_text(std::string_view argument, std::string_view command);

private:
    bool manage_any(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> get_any(std::type_index type) const;

    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace velnor::fw
