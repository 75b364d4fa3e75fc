// SHA-256 throughput of the engine's digest on 16 KiB blocks against
// `openssl speed -evp sha256` on the same block size.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench/engine/bench_support.h"
#include "bench/engine/benches.h"
#include "src/sync/hash.h"

namespace velnor::bench {

namespace {

constexpr std::size_t kBlock = 16 * 1024;

struct PipeCloser {
    void operator()(std::FILE* pipe) const { ::pclose(pipe); }
};

// Bytes per second that openssl reports for kBlock, 0 when it cannot be read.
double openssl_rate() {
    std::unique_ptr<std::FILE, PipeCloser> pipe(
        ::popen(fmt::format("openssl speed -evp sha256 -bytes {} -seconds 2 2>/dev/null", kBlock).c_str(), "r"));
    if (!pipe) return 0;
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
    // The result line: "sha256   <rate>k" with the rate in thousands of bytes per second.
    std::istringstream lines(output);
    double rate = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, figure;
        if (words >> first >> figure && (first == "sha256" || first == "SHA256") && figure.ends_with('k')) {
            rate = std::stod(figure.substr(0, figure.size() - 1)) * 1000;
        }
    }
    return rate;
}

double engine_rate() {
    const std::string block(kBlock, 'v');
    std::size_t blocks = 0;
    const double seconds = time_seconds([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 256; ++i, ++blocks) {
                if (!sync::sha256_hex(block)) return;
            }
        }
    });
    return static_cast<double>(blocks * kBlock) / seconds;
}

}  // namespace

void run_hash_bench() {
    const char* name = "hash: SHA-256 on 16 KiB blocks";
    const double baseline = openssl_rate();
    if (baseline <= 0) return print_failure(name, "no figure from openssl speed");
    const double engine = engine_rate();
    const double ratio = engine / baseline;
    print_row({name, fmt::format("{:.0f} MB/s", engine / 1e6), fmt::format("{:.0f} MB/s", baseline / 1e6), ratio,
               ">= 0.9", ratio >= 0.9});
}

}  // namespace velnor::bench
