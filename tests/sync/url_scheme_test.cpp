#include "src/sync/url_scheme.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::sync {
namespace {

// Plain text carries the session token readable by anyone on the way: it is
// for this machine alone, and a look-alike of this machine is no such thing.
TEST(ServiceOrigin, PlainTextOnlyToThisMachine) {
    const struct {
        std::string origin;
        bool refused;
    } cases[] = {
        {"http://127.0.0.1:8787", false},
        {"http://127.0.0.1", false},
        {"http://127.255.3.4:1/", false},
        {"http://localhost:8787", false},
        {"HTTP://LocalHost", false},
        {"http://[::1]:8787", false},
        {"http://[0:0:0:0:0:0:0:1]", false},
        {"http://user@127.0.0.1:8787", false},
        {"https://drive.example", false},
        {"HTTPS://drive.example", false},
        {"https://127.0.0.1:8443", false},
        // No address at all: nothing goes out in the clear, every request fails to build.
        {"", false},
        {"drive.example", false},
        {"http://drive.example", true},
        {"Http://drive.example:80", true},
        {"http://10.0.0.5:8787", true},
        {"http://128.0.0.1", true},
        {"http://127.0.0.1.drive.example", true},
        {"http://127.0.0.01.5", true},
        {"http://127.1", true},
        {"http://2130706433", true},
        {"http://localhost.drive.example", true},
        {"http://127.0.0.1@drive.example", true},
        {"http://drive.example#@127.0.0.1", true},
        {"http://drive.example/?@127.0.0.1", true},
        {"http://127.0.0.1\\@drive.example", true},
        {"http://127.0.0.1 @drive.example", true},
        {"http://[::ffff:127.0.0.1]", true},
        {"http://[::2]", true},
        {"http://[::1", true},
        {"http://", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(is_clear_off_loopback(c.origin), c.refused);
    }
}

TEST(DownloadAddress, IsNeverWeakerThanTheService) {
    const struct {
        std::string url;
        std::string origin;
        bool weaker;
    } cases[] = {
        {"https://cdn.example/c?s=1", "https://drive.example", false},
        {"HTTPS://cdn.example/c", "https://drive.example", false},
        {"http://cdn.example/c?s=1", "https://drive.example", true},
        {"http://127.0.0.1/c", "https://drive.example", true},
        {"/api/drive/files/u/content", "https://drive.example", true},
        {"ftp://cdn.example/c", "HTTPS://drive.example", true},
        {"", "https://drive.example", true},
        // A service in the clear on this machine may hand out either.
        {"http://127.0.0.1:8787/c", "http://127.0.0.1:8787", false},
        {"https://cdn.example/c", "http://127.0.0.1:8787", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " from " + c.origin);
        EXPECT_EQ(is_weaker_than(c.url, c.origin), c.weaker);
    }
}

}  // namespace
}  // namespace velnor::sync
