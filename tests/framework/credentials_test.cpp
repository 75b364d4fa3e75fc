/*
 * Tests the credentials plugin against the desktop Secret Service through libsecret. The first
 * tests use the session's own keyring and are skipped without a session bus; the rest run in child
 * processes, each with a D-Bus daemon of its own. PrivateDesktop starts that daemon from a written
 * config, and can also start an unlocked gnome-keyring-daemon on it. BusWatch joins the bus as a
 * monitor to see the keyring's name get an owner and to count Unlock calls. Each story function
 * runs a fixed series of plugin calls, turns each answer into one word with answer_of, and returns
 * a line that the death test matches once the child prints it to stderr.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "framework/plugins/plugins.h"
#include "support/test_host.h"

extern char** environ;

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;
using testing::text_of;

// Looks the item up as any other Secret Service client would: by schema name
// and attribute, not through our code.
std::optional<std::string> keyring_item(const std::string& name) {
    // The schema is built here on its own; its name and its single `name` attribute must match the
    // ones the plugin stores under, or no lookup finds anything. The null entry ends the attribute
    // list.
    const SecretSchema schema = {"com.velnor.drive.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    // The attribute pairs end with the null argument. A null return covers both "no item" and an
    // error, since no GError is asked for.
    gchar* secret = secret_password_lookup_sync(&schema, nullptr, nullptr, "name", name.c_str(), nullptr);
    if (!secret) return std::nullopt;
    std::string value(secret);
    // Copied before freeing, with libsecret's own function, as it allocated the text.
    secret_password_free(secret);
    return value;
}

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip, not a failure, where the tests run without a session bus.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs scripts/with-desktop.sh (a session bus and a keyring)";
    }
    InvokeResult run(std::string command, Json args) { return call(*plugin, host, request(std::move(command), std::move(args))); }

    // The page's own name, made unique so that tests running side by side on one keyring keep apart.
    const std::string token = "auth.token.test-" + std::to_string(getpid());

    testing::TempDir data;
    testing::TestHost host{data.path()};
    PluginPtr plugin = make_credentials_plugin();
};

TEST_F(CredentialsTest, StoresReadsAndDeletesOneSecretInTheKeyring) {
    // Deleting first clears anything an interrupted earlier run left under this name, so the null
    // read that follows holds.
    ASSERT_TRUE(run("delete", {{"name", token}}));
    EXPECT_EQ(text_of(run("get", {{"name", token}})), "null");

    auto stored = run("set", {{"name", token}, {"secret", "tok en;é"}});
    ASSERT_TRUE(stored) << text_of(stored);
    EXPECT_EQ(text_of(stored), R"({"remembered":true})");
    // Read through libsecret directly, not through the plugin, to prove that the exact text, with
    // its space, semicolon and accented letter, reached the keyring.
    EXPECT_EQ(keyring_item(token), "tok en;é");
    EXPECT_EQ(text_of(run("get", {{"name", token}})), "\"tok en;é\"");
    // A longer name sharing the prefix is a separate item: no match by prefix.
    EXPECT_EQ(text_of(run("get", {{"name", token + ".other"}})), "null");

    // A second set replaces the stored secret rather than adding another.
    ASSERT_TRUE(run("set", {{"name", token}, {"secret", "second"}}));
    EXPECT_EQ(text_of(run("get", {{"name", token}})), "\"second\"");

    ASSERT_TRUE(run("delete", {{"name", token}}));
    EXPECT_EQ(keyring_item(token), std::nullopt);
    EXPECT_EQ(text_of(run("get", {{"name", token}})), "null");
    auto again = run("delete", {{"name", token}});
    EXPECT_TRUE(again) << text_of(again) << " (deleting nothing is no error)";
    // The secret never touches the plugin's data folder.
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST_F(CredentialsTest, BadArgumentsAreRejected) {
    auto no_secret = run("set", {{"name", "auth.token"}});
    ASSERT_FALSE(no_secret);
    // A missing required key is named in the error together with the command.
    EXPECT_EQ(no_secret.error(), "invalid args `secret` for command `set`: missing required key secret");
    auto no_name = run("get", Json::object());
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error(), "invalid args `name` for command `get`: missing required key name");
}

// ---- desktops without a usable keyring, each in a process of its own ----
// libsecret keeps one connection per process, and what the plugin holds for
// the run is the process's: each case runs in a child with a bus of its own.

// Sees, as a bus monitor, the keyring's name appear and every Unlock asked of it.
class BusWatch {
public:
    // The filter is in place before BecomeMonitor, so it sees every message the bus sends once
    // monitoring starts.
    explicit BusWatch(const std::string& address) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // On failure `bus_` stays null: the destructor skips it, and every wait simply times out.
        if (!bus_) {
            std::fprintf(stderr, "monitor: %s\n", error->message);
            g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(bus_, &BusWatch::filter, this, nullptr);
        GVariantBuilder rules;
        g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
        // Two match rules: Unlock calls to the Secret Service interface, and every
        // NameOwnerChanged signal.
        g_variant_builder_add(&rules, "s", "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'");
        g_variant_builder_add(&rules, "s", "type='signal',member='NameOwnerChanged'");
        GVariant* answer = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                       g_variant_new("(asu)", &rules, 0u), nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (answer) g_variant_unref(answer);
        if (error) {
            std::fprintf(stderr, "monitor: %s\n", error->message);
            g_error_free(error);
        }
    }
    ~BusWatch() {
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    // Both waits give up after ten seconds and return false.
    bool wait_for_keyring() { return wait([&] { return keyring_up_; }); }
    bool wait_for_unlocks(int count) { return wait([&] { return unlocks_ >= count; }); }
    int unlocks() {
        std::lock_guard lock(mutex_);
        return unlocks_;
    }

private:
    template <class F>
    bool wait(F done) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the mutex before sleeping, so a change already counted
        // before the wait began is not missed.
        return changed_.wait_for(lock, std::chrono::seconds(10), done);
    }
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        auto* watch = static_cast<BusWatch*>(self);
        if (!incoming) return message;
        // A message with no member, such as a reply, gives the empty string and matches neither
        // case.
        const std::string member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
        std::lock_guard lock(watch->mutex_);
        if (member == "Unlock") ++watch->unlocks_;
        if (member == "NameOwnerChanged") {
            const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
            // The &s format borrows the strings from the message body, so they are read before the
            // message is released below.
            g_variant_get(g_dbus_message_get_body(message), "(&s&s&s)", &name, &old_owner, &new_owner);
            // Only a non-empty new owner counts; when the name loses its owner, the new owner is
            // empty.
            if (std::string(name) == "org.freedesktop.secrets" && new_owner && *new_owner) watch->keyring_up_ = true;
        }
        // Every incoming message wakes the waiters, which then recheck their own predicate.
        watch->changed_.notify_all();
        // A monitor may send nothing: a call left to the connection would be
        // answered, and the bus would drop the monitor for it.
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* bus_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    int unlocks_ = 0;
    bool keyring_up_ = false;
};

pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int in_fd, int out_fd) {
    // Overriding entries come first, then every inherited entry whose key, `=` included, starts
    // none of them. For example, "HOME=/x" hides the inherited HOME but not a variable named
    // HOMEX.
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(extra_env.begin(), extra_env.end(), [&](const std::string& own) { return own.starts_with(key); }))
            env.push_back(entry);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative descriptor means "leave as is" for stdin; for stdout it means /dev/null.
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Not the test's own stderr: the death test reads it to its end.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // A failed spawn gives -1, which stop() ignores.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// SIGTERM and then a blocking reap, so no child is left behind; a pid that never started is
// skipped.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// A session bus of the child's own, nothing started on demand; optionally
// with an unlocked gnome-keyring of its own on it.
class PrivateDesktop {
public:
    // The config listens in `dir` and lists an empty service folder, so nothing starts on demand.
    // Its policy allows eavesdropping, which BusWatch's monitor needs.
    explicit PrivateDesktop(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir / "services");
        std::ofstream(dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" << dir.string() << "</listen>"
               "<servicedir>" << (dir / "services").string() << "</servicedir>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int out[2];
        // The pipe is close-on-exec, so the daemon keeps only the copy put on its stdout. If the
        // pipe fails, the address stays empty.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        bus_ = spawn_with({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (dir / "bus.conf").string()},
                          {}, -1, out[1]);
        // The parent closes its write end so that the read below ends with the pipe if the daemon
        // exits before printing, instead of blocking forever.
        close(out[1]);
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        close(out[0]);
    }
    ~PrivateDesktop() {
        // The keyring is stopped before the bus it sits on.
        stop(keyring_);
        stop(bus_);
    }
    const std::string& address() const { return address_; }

    bool start_keyring(BusWatch& watch) {
        const auto home = dir_ / "keyring-home";
        // The runtime folder is owner-only, as XDG runtime directories are expected to be.
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        // With --unlock the daemon reads its password from stdin, hence the pipe written and
        // closed just below.
        keyring_ = spawn_with({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home.string(),
                               "XDG_DATA_HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string()},
                              in[0], -1);
        close(in[0]);
        (void)!write(in[1], "velnor-test", 11);
        close(in[1]);
        // True only if the daemon started and its bus name got an owner within ten seconds.
        return keyring_ > 0 && watch.wait_for_keyring();
    }

private:
    std::filesystem::path dir_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    std::string address_;
};

// What a run of plugin calls answered, one word each, for the parent to compare.
std::string answer_of(const InvokeResult& result) {
    // Success gives "null" or the JSON dump. An error with the unavailable prefix gives
    // "unavailable"; any other error is shown whole, for example "error(credential storage
    // locked)".
    if (result) return result->is_null() ? "null" : result->dump();
    const std::string error = result.error().is_string() ? result.error().get<std::string>() : result.error().dump();
    if (error.starts_with("credential storage unavailable: ")) return "unavailable";
    return "error(" + error + ")";
}

bool lock_default_collection() {
    // Locks the default collection through libsecret directly, from outside the plugin. True only
    // when exactly one object is reported locked.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (!service) return false;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    bool locked = false;
    if (collection) {
        GList* objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) == 1;
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return locked;
}

// Without a bus, the address points at a socket that does not exist. With one, the bus has no
// Secret Service, since its service folder is empty.
std::string storageless_story(bool bus) {
    testing::TempDir dir;
    std::optional<PrivateDesktop> desktop;
    if (bus) desktop.emplace(dir.path() / "bus");
    // Set before the plugin is made, and only in the child process, which then exits.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus ? desktop->address().c_str() : "unix:path=/nonexistent/velnor-no-bus", 1);
    testing::TempDir data;
    testing::TestHost host{data.path()};
    PluginPtr plugin = make_credentials_plugin();
    auto run = [&](const char* command, Json args) {
        return answer_of(call(*plugin, host, request(command, std::move(args))));
    };
    std::string said = run("get", {{"name", "auth.token"}});
    said += " " + run("set", {{"name", "auth.token"}, {"secret", "first"}});
    said += " " + run("get", {{"name", "auth.token"}});
    said += " " + run("set", {{"name", "auth.token"}, {"secret", "second"}});
    said += " " + run("get", {{"name", "auth.token"}});
    said += " " + run("get", {{"name", "other"}});
    said += " " + run("delete", {{"name", "auth.token"}});
    said += " " + run("get", {{"name", "auth.token"}});
    // " clean" only if the data folder stayed empty after every call.
    said += std::filesystem::is_empty(data.path()) ? " clean" : " dirty";
    return said;
}

// Without any storage the sign-in still holds for the run, from memory, and
// nothing of it reaches the data folder; the page is told it is not remembered.
TEST(CredentialsWithoutStorage, HoldTheSecretForThisRunOnly) {
    // The threadsafe style runs each child from a freshly started test binary, so each case gets a
    // new libsecret connection.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both cases must produce the same line: reads fail as unavailable at first, and sets are kept
    // in memory with remembered false.
    for (const bool bus : {false, true}) {
        SCOPED_TRACE(bus ? "a bus without a Secret Service" : "no bus at all");
        EXPECT_EXIT(
            {
                const std::string said = storageless_story(bus);
                std::fprintf(stderr, "said: %s\n", said.c_str());
                std::exit(0);
            },
            ::testing::ExitedWithCode(0),
            "said: unavailable \\{\"remembered\":false\\} \"first\" \\{\"remembered\":false\\} \"second\" unavailable "
            "null unavailable clean");
    }
}

// What the plugin answers, step by step, on a keyring of its own that is then
// locked; every process it started has ended when it returns.
std::string locked_keyring_story() {
    testing::TempDir dir;
    PrivateDesktop desktop(dir.path());
    BusWatch watch(desktop.address());
    // "no keyring" cannot match the expected line, so a keyring that will not start fails the
    // test.
    if (!desktop.start_keyring(watch)) return "no keyring";
    setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address().c_str(), 1);
    testing::TempDir data;
    testing::TestHost host{data.path()};
    PluginPtr plugin = make_credentials_plugin();
    auto run = [&](const char* command, Json args) {
        return answer_of(call(*plugin, host, request(command, std::move(args))));
    };
    std::string said = run("set", {{"name", "auth.token"}, {"secret", "kept"}});
    // Read straight from the keyring, "-" if absent, to show the plugin's first set was stored.
    said += " " + keyring_item("auth.token").value_or("-");
    said += lock_default_collection() ? " locked" : " open";
    // The count is taken before each call, so only an Unlock caused by that call satisfies the
    // wait.
    const int before = watch.unlocks();
    said += " " + run("get", {{"name", "auth.token"}});
    // Nobody answers the unlock prompt, so the collection stays locked for the calls that follow.
    said += watch.wait_for_unlocks(before + 1) ? " asked" : " not-asked";
    const int after_get = watch.unlocks();
    said += " " + run("set", {{"name", "auth.token"}, {"secret", "this run"}});
    said += watch.wait_for_unlocks(after_get + 1) ? " asked" : " not-asked";
    said += " " + run("get", {{"name", "auth.token"}});
    said += " " + run("delete", {{"name", "auth.token"}});
    said += std::filesystem::is_empty(data.path()) ? " clean" : " dirty";
    return said;
}

// A locked keyring is asked to open (a desktop shows its prompt; here nobody
// answers it); a stored secret it keeps shut is a reason, not an absence.
TEST(CredentialsInALockedKeyring, AreAskedToUnlockThenHeldForThisRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // While locked, a read is an error rather than null, and a set is held in memory with
    // remembered false. The next read returns "this run"; the delete answers null.
    EXPECT_EXIT(
        {
            const std::string said = locked_keyring_story();
            std::fprintf(stderr, "said: %s\n", said.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "said: \\{\"remembered\":true\\} kept locked error\\(credential storage locked\\) asked "
        "\\{\"remembered\":false\\} asked \"this run\" null clean");
}

}  // namespace
}  // namespace velnor::fw
