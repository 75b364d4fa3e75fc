#pragma once
// What the engine benchmarks share: a temporary folder, timing, the table
// row, memory figures of this process and an emitter that counts events.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "src/sync/emitter.h"

namespace velnor::bench {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Flags of the form --NAME=N given to the benchmark, handed to every row.
void set_flags(int argc, char** argv);
long flag_value(std::string_view name, long fallback);

// Seconds taken by `work`.
double time_seconds(const std::function<void()>& work);

// One line of the results table; `ratio` is engine over baseline.
struct Row {
    std::string name;
    std::string engine;
    std::string baseline;
    double ratio = 0;
    std::string goal;
    bool met = false;
};

void print_header();
void print_row(const Row& row);
// A row that could not be measured, with the reason.
void print_failure(std::string_view name, std::string_view reason);

// Figures from /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t process_memory(std::string_view field);
// Makes VmHWM start again from the current resident size.
bool reset_peak_memory();

// Counts `sync:activity` events of kind "push" and every `sync:error`.
class CountingEmitter : public sync::EventEmitter {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override;
    // Waits until `pushes` uploads or one error were reported; false on an error.
    bool wait_for_pushes(std::size_t pushes, std::string& first_error);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t pushes_ = 0;
    std::string first_error_;
};

// A file of `size` bytes that differ from file to file, last written an hour ago.
void write_file(const std::filesystem::path& path, std::size_t size, std::uint64_t seed);

}  // namespace velnor::bench
