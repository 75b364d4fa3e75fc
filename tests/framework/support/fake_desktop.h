#pragma once
// A private desktop for tests that hand things to GIO: a fake default handler
// in a temporary XDG tree that records every argument it is asked to open,
// and a stand-in program that is the default for nothing. Install it once per
// test program, before GIO first reads the desktop's handlers.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

namespace velnor::fw::testing {

class FakeDesktop {
public:
    // Every type and scheme the fake handler claims as its default.
    static constexpr const char* handled_types[] = {
        "x-scheme-handler/https",   "x-scheme-handler/http",     "x-scheme-handler/mailto",
        "x-scheme-handler/tel",     "inode/directory",           "text/plain",
        "application/x-shellscript", "application/x-desktop",    "application/octet-stream",
        "application/x-executable",
    };

    FakeDesktop() {
        const std::filesystem::path base = root_.path();
        std::filesystem::create_directories(base / "data" / "applications");
        std::filesystem::create_directories(base / "config");
        write_recorder("record.sh", opened_log());
        write_recorder("stand-in.sh", stand_in_log());
        std::string types;
        for (const char* type : handled_types) types += std::string(type) + ";";
        std::ofstream(base / "data" / "applications" / "velnor-fake-opener.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake opener\nNoDisplay=true\n"
            << "Exec=" << (base / "record.sh").string() << " %u\nMimeType=" << types << "\n";
        std::ofstream(base / "data" / "applications" / "velnor-stand-in.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in\nNoDisplay=true\n"
            << "Exec=" << (base / "stand-in.sh").string() << " %u\n";
        std::ofstream list(base / "config" / "mimeapps.list");
        list << "[Default Applications]\n";
        for (const char* type : handled_types) list << type << "=velnor-fake-opener.desktop\n";
        list.close();
        setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    }

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path opened_log() const { return root_.path() / "opened.txt"; }
    std::filesystem::path stand_in_log() const { return root_.path() / "stand-in.txt"; }

    // The lines of `log` once it holds `count` of them, or after a few seconds.
    static std::vector<std::string> lines(const std::filesystem::path& log, std::size_t count = 0) {
        std::vector<std::string> out;
        for (int i = 0; i < 500; ++i) {
            out.clear();
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) out.push_back(line);
            if (out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
    std::vector<std::string> opened(std::size_t count = 0) const { return lines(opened_log(), count); }

private:
    void write_recorder(const char* name, const std::filesystem::path& log) {
        const std::filesystem::path script = root_.path() / name;
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    TempDir root_;
};

}  // namespace velnor::fw::testing
