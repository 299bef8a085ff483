// Wall time of downloadToFile, for comparison with other clients on the same
// URL (bench/download_vs_curl.sh runs both against the vendor fixture).
// Usage: download_bench URL TARGET_FILE [ROUNDS]
// Prints one line per round: seconds and MiB/s; exit code 1 if any round
// failed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "net/http_transfer.h"

using namespace launcher;

namespace {

int countProgress(void*, std::int64_t, std::int64_t) {
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL TARGET_FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        // With a progress function, as the install worker calls it.
        int result = downloadToFile(argv[1], argv[2], 0, std::numeric_limits<std::int64_t>::max(),
                                    countProgress, nullptr);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::error_code ignored;
        double mib = static_cast<double>(std::filesystem::file_size(argv[2], ignored)) / 1048576.0;
        std::printf("%.3f s  %.1f MiB/s%s\n", took.count(), mib / took.count(),
                    result == 0 ? "" : "  FAILED");
        failures += result != 0;
    }
    return failures == 0 ? 0 : 1;
}
