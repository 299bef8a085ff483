// Extraction of a solid LZMA2 archive and SHA-512 of a large file, each timed
// against the command-line tool doing the same work in the same run. Prints
// throughput in MiB/s and the ratio ours / tool (above 1: ours is faster).
//
//   install_bench stages URL SHA512 ROUNDS CAFILE
// times the install worker's stages on one published archive, each next to
// its command-line counterpart, rounds alternating: downloadToFile with the
// digest taken as the bytes arrive (as an install downloads) and curl -o, the
// SHA-512 of the whole file (an archive found downloaded already) and
// sha512sum, extractArchive and 7zz x. Prints the median seconds of each as
// one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "install/extract_archive.h"
#include "install/sha512_file.h"
#include "net/http_transfer.h"

using namespace launcher;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kContentBytes = 50 * kMiB;
constexpr std::size_t kFiles = 25;
constexpr int kRounds = 5;
constexpr std::int64_t kNoLimit = std::int64_t{1} << 62;

std::uint32_t nextRandom(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Text-like bytes that compress about as well as program files do, with a
// stretch of noise in every fourth file.
std::string content(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {
        "module",     "handler", "request", "install", "archive", "digest", "version", "launcher",
        "connection", "poll",    "result",  "error",   "load",    "path",   "0x7FFF",  "return",
        "static",     "const",   "size_t",  "buffer",  "{",       "}",      ";",       "\n"};
    std::string out;
    out.reserve(size);
    std::uint32_t state = seed * 2654435761u + 1;
    const bool noisy = seed % 4 == 0;
    while (out.size() < size) {
        if (noisy && out.size() > size / 2 && out.size() < size * 3 / 4) {
            out += static_cast<char>(nextRandom(state) >> 24);
            continue;
        }
        out += kWords[nextRandom(state) % (sizeof kWords / sizeof kWords[0])];
        out += ' ';
    }
    out.resize(size);
    return out;
}

struct Contender {
    std::function<bool()> work;
    double best = 1e30;
    bool failed = false;
};

// Rounds alternate between the contenders so that a change in machine load
// falls on all of them; each keeps its best time.
void race(const std::function<void()>& prepare, Contender* contenders, int count) {
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < count; ++i) {
            prepare();
            auto start = std::chrono::steady_clock::now();
            if (!contenders[i].work())
                contenders[i].failed = true;
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (took.count() < contenders[i].best)
                contenders[i].best = took.count();
        }
    }
    for (int i = 0; i < count; ++i)
        if (contenders[i].failed)
            contenders[i].best = -1;
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

void report(const char* what, double bytes, double ours, const char* tool, double theirs) {
    if (ours <= 0 || theirs <= 0) {
        std::printf("%-34s failed\n", what);
        return;
    }
    double oursRate = bytes / kMiB / ours;
    double theirRate = bytes / kMiB / theirs;
    std::printf("%-34s ours %8.1f MiB/s (%.3f s)   %-14s %8.1f MiB/s (%.3f s)   ratio %.2f\n", what,
                oursRate, ours, tool, theirRate, theirs, oursRate / theirRate);
}

double seconds(const std::function<bool()>& work, bool& failed) {
    auto start = std::chrono::steady_clock::now();
    if (!work())
        failed = true;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The install worker's digest: fed by the download as it writes.
void digestWritten(void* stream, std::int64_t fileOffset, const char* bytes, std::size_t count) {
    auto* digest = static_cast<Sha512Stream*>(stream);
    if (fileOffset == 0)
        digest->restart();
    digest->add(bytes, count);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int stages(const std::string& url, const std::string& digest, int rounds, const std::string& ca) {
    char pattern[] = "/tmp/launcher-stages-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path scratch = pattern;
    const std::string archive = (scratch / "a.7z").string();
    const std::string out = (scratch / "x").string();
    const char* names[] = {"download", "verify", "extract", "curl", "sha512sum", "7zz"};
    std::vector<double> times[6];
    bool failed = false;
    auto clean = [&] {
        std::error_code ignored;
        fs::remove_all(out, ignored);
        fs::remove(archive, ignored);
        fs::create_directory(out, ignored);
    };
    for (int round = 0; round < rounds; ++round) {
        clean();
        times[0].push_back(seconds(
            [&] {
                Sha512Stream digestSoFar;
                return downloadToFile(url.c_str(), archive.c_str(), 0, kNoLimit, nullptr,
                                      &digestSoFar, nullptr, digestWritten) == 0 &&
                       digestSoFar.matches(digest.c_str());
            },
            failed));
        times[1].push_back(
            seconds([&] { return fileMatchesSha512(archive.c_str(), digest.c_str()); }, failed));
        times[2].push_back(seconds(
            [&] { return extractArchive(archive.c_str(), out.data(), out.size()) == kExtractOk; },
            failed));
        clean();
        times[3].push_back(seconds(
            [&] { return run("curl -s --cacert '" + ca + "' -o '" + archive + "' '" + url + "'"); },
            failed));
        times[4].push_back(
            seconds([&] { return run("sha512sum '" + archive + "' >/dev/null"); }, failed));
        times[5].push_back(seconds(
            [&] { return run("7zz x -y -bd -bso0 -bsp0 -o'" + out + "' '" + archive + "'"); },
            failed));
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    std::printf("{");
    for (int i = 0; i < 6; ++i)
        std::printf("\"%s_s\": %.4f, ", names[i], median(times[i]));
    std::printf("\"failed\": %s}\n", failed ? "true" : "false");
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "stages")
        return stages(argv[2], argv[3], std::atoi(argv[4]), argv[5]);

    char pattern[] = "/tmp/launcher-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path scratch = pattern;
    const fs::path source = scratch / "source";
    fs::create_directories(source);
    for (std::size_t i = 0; i < kFiles; ++i) {
        std::ofstream(source / ("file" + std::to_string(i) + ".bin"), std::ios::binary)
            << content(kContentBytes / kFiles, static_cast<std::uint32_t>(i));
    }
    const fs::path archive = scratch / "bench.7z";
    if (!run("cd '" + source.string() + "' && 7zz a -bso0 -bsp0 -m0=LZMA2 -ms=on '" +
             archive.string() + "' .")) {
        std::fprintf(stderr, "7zz a failed\n");
        return 1;
    }
    std::printf("content %zu MiB in %zu files, solid LZMA2 archive %.1f MiB, best of %d\n",
                kContentBytes / kMiB, kFiles, static_cast<double>(fs::file_size(archive)) / kMiB,
                kRounds);

    const fs::path out = scratch / "out";
    const std::string outText = out.string();
    auto clean = [&] {
        std::error_code ignored;
        fs::remove_all(out, ignored);
    };
    Contender extraction[] = {
        {[&] {
            return extractArchive(archive.c_str(), outText.data(), outText.size()) == kExtractOk;
        }},
        {[&] { return run("7zz x -bso0 -bsp0 -o'" + outText + "' '" + archive.string() + "'"); }},
        {[&] {
            return run("7zz x -bso0 -bsp0 -mmt=1 -o'" + outText + "' '" + archive.string() + "'");
        }},
    };
    race(clean, extraction, 3);
    report("extract (unpacked bytes)", kContentBytes, extraction[0].best, "7zz x",
           extraction[1].best);
    report("extract (unpacked bytes)", kContentBytes, extraction[0].best, "7zz x -mmt=1",
           extraction[2].best);

    // The digest input: the content four times over, 200 MiB.
    const fs::path big = scratch / "digest.bin";
    {
        std::ofstream file(big, std::ios::binary);
        for (int copy = 0; copy < 4; ++copy)
            for (const auto& entry : fs::directory_iterator(source))
                file << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    }
    const double bigBytes = static_cast<double>(fs::file_size(big));
    unsigned char digest[64];
    Contender digests[] = {
        {[&] { return sha512File(big.c_str(), digest) == 0; }},
        {[&] { return run("sha512sum '" + big.string() + "' >/dev/null"); }},
    };
    race([] {}, digests, 2);
    report("sha-512", bigBytes, digests[0].best, "sha512sum", digests[1].best);

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
