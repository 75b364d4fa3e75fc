// Accelerator texts of the page's menu items, as GTK's accelerator labels take them.
#include <gtest/gtest.h>

#include "framework/areas/page_menu.h"

namespace velnor::fw {
namespace {

TEST(PageMenuAccelerator, BecomesGtksTextOrANamedError) {
    const std::pair<const char*, const char*> accepted[] = {
        {"CmdOrCtrl+Shift+N", "<Primary><Shift>n"},
        {"CommandOrControl+q", "<Primary>q"},
        {"Ctrl++", "<Control>plus"},
        {"Ctrl+Plus", "<Control>plus"},
        {"Alt+Enter", "<Alt>Return"},
        {"Super+F12", "<Super>F12"},
        {"shift+pageup", "<Shift>Page_Up"},
        {"Ctrl+,", "<Control>comma"},
        {"9", "9"},
    };
    for (const auto& [text, gtk] : accepted) {
        auto parsed = gtk_accelerator(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, gtk) << text;
    }
    const std::pair<const char*, const char*> refused[] = {
        {"", "no key"},
        {"Ctrl+", "no key"},
        {"Hyper+A", "unknown modifier Hyper"},
        {"Ctrl+Nope", "unknown key Nope"},
        {"F99", "unknown key F99"},
        {"Ctrl+\xff", "unknown key"},
    };
    for (const auto& [text, why] : refused) {
        auto parsed = gtk_accelerator(text);
        ASSERT_FALSE(parsed) << text << " gave " << *parsed;
        EXPECT_NE(parsed.error().find(why), std::string::npos) << text << ": " << parsed.error();
    }
}

}  // namespace
}  // namespace velnor::fw
