/*
 * Checks how the data and profile folders are resolved from HOME and XDG_DATA_HOME, setting both
 * variables for each case and putting them back afterwards. The data folder is XDG_DATA_HOME when
 * that is an absolute path, otherwise HOME/.local/share, with the application identifier appended;
 * the profile folder is HOME itself. A missing or empty HOME makes both fail with the text
 * "unknown path", unless an absolute XDG_DATA_HOME still gives the data folder.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velnor::platform {
namespace {

// Sets or unsets one variable for the length of a test.
class ScopedEnv {
public:
    // The old value is saved before the change so the destructor can put it back; name_ keeps only
    // the pointer, so the name must outlive the object.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Each expected result is either the path or the error text.
struct FolderCase {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> data_home;
    std::expected<std::string, std::string> data;
    std::expected<std::string, std::string> profile;
};

TEST(KnownFolders, ResolveFromTheEnvironment) {
    const FolderCase cases[] = {
        {"data home set", "/home/ada", "/data", "/data/com.velnor.drive", "/home/ada"},
        {"data home unset", "/home/ada", std::nullopt, "/home/ada/.local/share/com.velnor.drive", "/home/ada"},
        {"data home empty", "/home/ada", "", "/home/ada/.local/share/com.velnor.drive", "/home/ada"},
        {"data home relative is ignored", "/home/ada", "rel/data", "/home/ada/.local/share/com.velnor.drive",
         "/home/ada"},
        {"no home, data home set", std::nullopt, "/data", "/data/com.velnor.drive",
         std::unexpected("unknown path")},
        {"no home at all", std::nullopt, std::nullopt, std::unexpected("unknown path"),
         std::unexpected("unknown path")},
        {"empty home", "", std::nullopt, std::unexpected("unknown path"), std::unexpected("unknown path")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set or unset in every case, so no case sees what an earlier one left.
        ScopedEnv home("HOME", c.home);
        ScopedEnv data_home("XDG_DATA_HOME", c.data_home);

        auto data = data_folder();
        auto profile = profile_folder();
        ASSERT_EQ(data.has_value(), c.data.has_value());
        // With presence checked just above, one comparison covers either the path or the error
        // text.
        EXPECT_EQ(data ? data->string() : data.error(), c.data ? *c.data : c.data.error());
        ASSERT_EQ(profile.has_value(), c.profile.has_value());
        EXPECT_EQ(profile ? profile->string() : profile.error(), c.profile ? *c.profile : c.profile.error());
    }
}

}  // namespace
}  // namespace velnor::platform
