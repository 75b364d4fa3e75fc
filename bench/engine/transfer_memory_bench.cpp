// Peak memory of one 1 GiB transfer, download and upload: the resident size
// of this process before the transfer and its peak while it runs. The test
// service runs in a child process, so the gigabyte it holds is not counted.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "bench/engine/bench_support.h"
#include "bench/engine/benches.h"
#include "src/sync/download.h"
#include "src/sync/push.h"
#include "src/sync/remote.h"
#include "src/sync/state.h"
#include "tools/test_service/test_service.h"

namespace velnor::bench {

namespace fs = std::filesystem;

namespace {

// The transfer is 2^30 bytes, and the goal is that the process grows by less than 8 MiB while it
// runs.
constexpr std::uint64_t kSize = 1ull << 30;
constexpr double kGoalMiB = 8;

// Each 8-byte word is its offset times a fixed constant, so the content is the same on every run
// and varies through the file. The last word is cut short when the size is not a multiple of 8.
std::string pattern(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; i += 8) {
        const std::uint64_t word = i * 0x9E3779B97F4A7C15ull;
        std::memcpy(bytes.data() + i, &word, std::min<std::uint64_t>(8, size - i));
    }
    return bytes;
}

// The test service in a child process, serving until this side closes the pipe.
class ServiceProcess {
public:
    // `seeded`: a file "big.bin" of that many bytes in the root (0: none).
    explicit ServiceProcess(std::uint64_t seeded) {
        // answer carries the URL and token from the child. hold is a pipe the parent keeps open;
        // the child reads from it until the parent closes it.
        int answer[2], hold[2];
        // If either pipe fails, child_ stays -1 and base_url stays empty, so running() reports
        // false.
        if (::pipe(answer) != 0 || ::pipe(hold) != 0) return;
        child_ = ::fork();
        // The service, with its seeded gigabyte, lives only in the child, so the parent's resident
        // size never includes it.
        if (child_ == 0) {
            ::close(answer[0]);
            ::close(hold[1]);
            test_service::TestService service;
            if (seeded > 0) service.add_file("", "big.bin", pattern(seeded));
            std::string line = "error";
            // On a failed start the child sends "error" with no newline, so the parent finds no
            // cut and running() is false.
            if (service.start()) line = service.base_url() + "\n" + service.token_for_account() + "\n";
            (void)!::write(answer[1], line.data(), line.size());
            ::close(answer[1]);
            char byte;
            // This blocks until the parent closes hold, which makes read return 0, or until the
            // read fails; then the service stops.
            while (::read(hold[0], &byte, 1) > 0) {
            }
            service.stop();
            ::_exit(0);
        }
        ::close(answer[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        std::string text;
        char buffer[512];
        // The child closes its end of answer once it has written, so this loop collects the whole
        // reply.
        for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
        ::close(answer[0]);
        const auto cut = text.find('\n');
        if (cut == std::string::npos) return;
        base_url = text.substr(0, cut);
        // The token is the text between the first newline and the second.
        token = text.substr(cut + 1, text.find('\n', cut + 1) - cut - 1);
    }
    // Closing hold first ends the child's read loop; waiting before closing it would block
    // forever.
    ~ServiceProcess() {
        if (hold_ >= 0) ::close(hold_);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    bool running() const { return !base_url.empty(); }

    std::string base_url, token;

private:
    pid_t child_ = -1;
    int hold_ = -1;
};

// Resident sizes as process_memory returns them, taken before and at the peak, plus the wall time
// of the transfer.
struct Figures {
    std::uint64_t before = 0;
    std::uint64_t peak = 0;
    double seconds = 0;
};

template <class Transfer>
std::expected<Figures, std::string> measure(Transfer transfer) {
    // Trim the heap, reset the peak, read the resident size, run the transfer, then read the peak.
    // The peak is read even when the transfer failed, but only the error is returned then.
    malloc_trim(0);
    if (!reset_peak_memory()) return std::unexpected(std::string("cannot reset the peak of /proc/self"));
    Figures figures;
    figures.before = process_memory("VmRSS");
    std::expected<void, std::string> done;
    figures.seconds = time_seconds([&] { done = transfer(); });
    figures.peak = process_memory("VmHWM");
    if (!done) return std::unexpected(done.error());
    return figures;
}

void print_figures(const char* name, const Figures& f) {
    const double mib = 1024.0 * 1024.0;
    // For example, 30 MiB before and a 36.5 MiB peak give +6.5 MiB, a ratio of 0.81 against 8, so
    // the row passes.
    const double grown = (static_cast<double>(f.peak) - static_cast<double>(f.before)) / mib;
    print_row({name, fmt::format("+{:.1f} MiB", grown),
               fmt::format("{:.0f}->{:.0f} MiB {:.1f}s", f.before / mib, f.peak / mib, f.seconds), grown / kGoalMiB,
               fmt::format("<{:.0f} MiB", kGoalMiB), grown < kGoalMiB});
}

std::expected<sync::SyncState, std::string> make_state(const TempFolder& temp, const ServiceProcess& service) {
    auto state = sync::create_sync_state_in(nullptr, temp.path() / "data");
    if (!state) return state;
    // The sync folder must exist, because the download writes into it and the upload's source file
    // is created there.
    fs::create_directories(temp.path() / "sync");
    state->settings->store({true, (temp.path() / "sync").string(), service.base_url, service.token});
    return state;
}

}  // namespace

void run_download_memory_bench() {
    const char* name = "download: peak memory of a 1 GiB file";
    ServiceProcess service(kSize);
    if (!service.running()) return print_failure(name, "the test service did not start");
    TempFolder temp;
    auto state = make_state(temp, service);
    if (!state) return print_failure(name, state.error());
    const auto context = sync::make_sync_context(*state);
    // The root listing holds the seeded big.bin, whose entry is handed to download_file.
    auto listed = sync::list_remote_folder(context, std::nullopt);
    if (!listed || listed->empty()) return print_failure(name, listed ? "nothing listed" : listed.error().text());
    const sync::ApiFile entry = listed->front();
    const fs::path path = temp.path() / "sync" / "big.bin";

    auto figures = measure([&] { return sync::download_file(context, entry, path); });
    if (!figures) return print_failure(name, figures.error());
    std::error_code ec;
    // With an error code, a missing file does not throw, and the size it returns does not match
    // kSize, so that case fails as well.
    if (fs::file_size(path, ec) != kSize) return print_failure(name, "the file did not arrive whole");
    print_figures(name, *figures);
}

void run_upload_memory_bench() {
    const char* name = "upload: peak memory of a 1 GiB file";
    ServiceProcess service(0);
    if (!service.running()) return print_failure(name, "the test service did not start");
    TempFolder temp;
    auto state = make_state(temp, service);
    if (!state) return print_failure(name, state.error());
    const auto context = sync::make_sync_context(*state);
    const fs::path path = temp.path() / "sync" / "big.bin";
    {
        // Written in pieces, so that making the file does not raise the figure either.
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) return print_failure(name, "cannot write the file");
        // A 1 MiB piece is written 1,024 times, so making the file adds only that piece and the
        // stdio buffer to memory.
        const std::string piece = pattern(1 << 20);
        for (std::uint64_t at = 0; at < kSize; at += piece.size()) std::fwrite(piece.data(), 1, piece.size(), out);
        std::fclose(out);
    }

    // push_file reads the gigabyte from disk inside the measure, so the figure shows how much of
    // it the upload keeps in memory at once.
    auto figures = measure([&] { return sync::push_file(context, path); });
    if (!figures) return print_failure(name, figures.error());
    print_figures(name, *figures);
}

}  // namespace velnor::bench
