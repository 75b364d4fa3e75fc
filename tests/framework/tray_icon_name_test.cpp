// The tray item's themed icon name: offered only where the display's icon
// theme has it, replaced by an image the page sets, and back with the built
// icon. A theme of the test's own stands in for the installed package's.
#include <gtk/gtk.h>

#include <future>

#include "framework/app/app_core.h"
#include "framework/tray/tray.h"
#include "program/program_harness.h"

namespace velnor::fw {
namespace {

using velnor::testing::eventually;
using velnor::testing::FakeWatcher;
using velnor::testing::PrivateBus;
using velnor::testing::TempDir;

// SetUpTestSuite installs an icon of this name in the test's own theme, so it resolves; the second
// test uses a name that was never installed.
constexpr const char* kThemed = "com.velnor.drive-test-icon";

// Runs call on a new thread while this thread iterates the default main context without blocking,
// so a call waiting on a reply served from this context completes instead of deadlocking.
template <typename F>
auto from_host(F call) {
    auto answer = std::async(std::launch::async, std::move(call));
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE);
    return answer.get();
}

class TrayIconName : public ::testing::Test {
protected:
    // Each test is a process of its own: its item is the first, at the default path.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        auto apps = dir_->path() / "share/icons/hicolor/32x32/apps";
        std::filesystem::create_directories(apps);
        // Copies the project's 32x32 icon under the themed name, where a hicolor lookup will find
        // it.
        std::filesystem::copy_file(VELNOR_SOURCE_DIR "/icons/32x32.png", apps / (std::string(kThemed) + ".png"));
        // Puts the test's share folder ahead of /usr/share so the icon theme search sees the
        // copied icon.
        setenv("XDG_DATA_DIRS", ((dir_->path() / "share").string() + ":/usr/share").c_str(), 1);
        bus_ = new PrivateBus(dir_->path() / "bus");
        // Set before any session connection is made, so the item and the fake watcher meet on the
        // private bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        watcher_ = new FakeWatcher(bus_->address(), true);
    }
    static void TearDownTestSuite() {
        // Torn down in reverse order of creation: watcher, then bus, then folder.
        delete watcher_;
        delete bus_;
        delete dir_;
    }

    void SetUp() override {
        // gtk_init_check returns false when no display can be opened.
        if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "needs scripts/with-desktop.sh";
        AppContext context;
        context.package_info.name = "Velnor Drive";
        context.config.identifier = "com.velnor.drive";
        // A core with no plugins, needed only for the handle the tray builder takes.
        core_ = std::make_shared<AppCore>(std::move(context), std::vector<PluginPtr>{}, nullptr, nullptr,
                                          std::vector<WindowEventHandler>{});
    }

    TrayIcon* build(const std::string& icon_name) {
        auto built = TrayIconBuilder("main").tooltip("Velnor Drive").icon(kBuilt).icon_name(icon_name)
                         .build(core_->handle());
        EXPECT_TRUE(built) << built.error();
        if (!built) return nullptr;
        TrayIcon* tray = *built;
        // Each round drains pending main-context events so the item's connection and registration
        // can progress, then checks whether the watcher lists this tray's bus name.
        EXPECT_TRUE(eventually([&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            for (const auto& [sender, service] : watcher_->items())
                if (service == tray->bus_name()) return true;
            return false;
        }));
        return tray;
    }

    std::string property(const char* name) {
        return from_host([&] {
            GVariant* value = watcher_->item_property(name);
            std::string out = value ? g_variant_print(value, FALSE) : "<none>";
            if (value) g_variant_unref(value);
            return out;
        });
    }

    // Its four bytes come back in IconPixmap with the last one first: 1,2,3,4 reads
    // 0x04,0x01,0x02,0x03.
    static inline const Image kBuilt{1, 1, std::vector<uint8_t>{1, 2, 3, 4}};
    static inline TempDir* dir_ = nullptr;
    static inline PrivateBus* bus_ = nullptr;
    static inline FakeWatcher* watcher_ = nullptr;
    std::shared_ptr<AppCore> core_;
};

TEST_F(TrayIconName, TheThemesIconShowsUntilThePageSetsAnImageAndReturnsWithTheBuiltIcon) {
    TrayIcon* tray = build(kThemed);
    ASSERT_TRUE(tray);
    const std::string built_pixmap = "[(1, 1, [0x04, 0x01, 0x02, 0x03])]";
    EXPECT_EQ(property("IconName"), "'" + std::string(kThemed) + "'");
    EXPECT_EQ(property("IconPixmap"), built_pixmap);  // for hosts that draw only pixels

    // The host prefers a name to pixels: the page's image would never show beside it.
    ASSERT_TRUE(tray->set_icon(Image{1, 1, std::vector<uint8_t>{9, 8, 7, 6}}));
    EXPECT_EQ(property("IconName"), "''");
    // The page's image 9,8,7,6 follows the same reordering and reads 0x06,0x09,0x08,0x07.
    EXPECT_EQ(property("IconPixmap"), "[(1, 1, [0x06, 0x09, 0x08, 0x07])]");

    // Restoring brings back both the themed name and the built pixmap together.
    ASSERT_TRUE(tray->restore_built_icon());
    EXPECT_EQ(property("IconName"), "'" + std::string(kThemed) + "'");
    EXPECT_EQ(property("IconPixmap"), built_pixmap);
}

TEST_F(TrayIconName, ANameTheThemeLacksIsNeverOffered) {
    TrayIcon* tray = build("com.velnor.drive-no-such-icon");
    ASSERT_TRUE(tray);
    // The unresolvable name is already empty right after the build, and restoring the built icon
    // still leaves it empty.
    EXPECT_EQ(property("IconName"), "''");
    ASSERT_TRUE(tray->restore_built_icon());
    EXPECT_EQ(property("IconName"), "''");
    EXPECT_EQ(property("IconPixmap"), "[(1, 1, [0x04, 0x01, 0x02, 0x03])]");
}

}  // namespace
}  // namespace velnor::fw
