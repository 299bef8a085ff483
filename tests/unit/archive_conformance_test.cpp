// Archives as vendors pack them by hand with 7zz: each must unpack exactly as
// `7zz x` unpacks it, or be refused before anything is written.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "install/extract_archive.h"
#include "scratch_files.h"

using namespace launcher;

namespace {

namespace fs = std::filesystem;

struct Pack {
    const char* switches;
    const char* inputs;  // shell words, relative to the source tree
};

struct Row {
    const char* name;
    std::vector<Pack> packs;  // `7zz a` runs on one archive, in order
    const char* listed;       // pattern `7zz l -slt` shows for the archive
    int minimumBlocks;
    bool unpacks;  // false: refused, with nothing written
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

constexpr bool kUnpacks = true;
constexpr bool kRefused = false;

const Row kRows[] = {
    // Filters are 7zz's own choice here (this one gives the ELF-looking
    // library the x86 filter).
    {"defaults", {{"", "."}}, "Method = LZMA2", 1, kUnpacks},
    {"lzma", {{"-m0=LZMA", "."}}, "Method = LZMA:", 1, kUnpacks},
    {"lzma2", {{"-m0=LZMA2 -mx=9", "."}}, "Method = LZMA2:", 1, kUnpacks},
    {"ppmd", {{"-m0=PPMd", "."}}, "Method = PPMD", 1, kUnpacks},
    {"copy", {{"-mx0", "."}}, "Method = Copy", 1, kUnpacks},
    {"bcj", {{"-m0=BCJ -m1=LZMA", "."}}, "Method = BCJ LZMA:", 1, kUnpacks},
    {"bcj2_coders",
     {{"-m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3", "."}},
     "Method = BCJ2 LZMA:",
     1,
     kUnpacks},
    {"bcj2_filter", {{"-mf=BCJ2", "bin text"}}, "Method = BCJ2 LZMA2", 1, kUnpacks},
    {"solid", {{"-ms=on", "."}}, "Solid = +", 1, kUnpacks},
    {"non_solid", {{"-ms=off", "."}}, "Solid = -", 6, kUnpacks},
    {"threads_block_per_extension", {{"-mmt=on -ms=e -mqs", "."}}, "Solid = +", 3, kUnpacks},
    {"threads_size_limited_blocks",
     {{"-mmt=4 -m0=LZMA2:c=128k -ms=256k", "."}},
     "Solid = +",
     3,
     kUnpacks},
    {"utf8_names", {{"", "héllo ünï"}}, "Path = héllo/日本.txt", 1, kUnpacks},
    {"long_paths", {{"", "deep"}}, "Path = deep/[^\n]{200,}", 1, kUnpacks},
    {"empty_files_and_directories",
     {{"", "empty.txt nested emptydir hollow"}},
     "Path = hollow/a/b",
     0,
     kUnpacks},
    {"read_only", {{"", "locked"}}, "-r--r--r--", 1, kUnpacks},
    {"bzip2", {{"-m0=BZip2", "."}}, "Method = BZip2", 1, kRefused},
    {"deflate", {{"-m0=Deflate", "."}}, "Method = Deflate", 1, kRefused},
    {"aes", {{"-psecret -mhe=off", "."}}, "Encrypted = +", 1, kRefused},
    // Without the password not even the names can be listed.
    {"aes_hidden_names", {{"-psecret -mhe=on", "."}}, "Wrong password", 0, kRefused},
    // A supported first block must not let anything out before the second.
    {"lzma_then_bzip2",
     {{"-m0=LZMA", "text data bin"}, {"-m0=BZip2", "later"}},
     "Method = LZMA:[0-9a-z]+ BZip2",
     2,
     kRefused},
};

std::string textLines(std::size_t lines, const std::string& seed) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i)
        out += seed + " line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    return out;
}

// An x86-64 ELF header over bytes full of call and jump opcodes: 7zz picks
// its x86 filter for it by itself, and the filters have targets to rewrite.
std::string elfLike(std::size_t size) {
    std::string bytes = noise(size, 7);
    for (std::size_t at = 64; at + 5 <= size; at += 16) {
        bytes[at] = static_cast<char>(at % 32 == 0 ? 0xE8 : 0xE9);
        bytes[at + 4] = 0;
    }
    const std::string header = std::string(
                                   "\x7F"
                                   "ELF\x02\x01\x01",
                                   7) +
                               std::string(9, '\0') + std::string("\x03\x00\x3E\x00\x01", 5);
    bytes.replace(0, header.size(), header);
    return bytes;
}

void setModificationTime(const fs::path& path, time_t seconds, long nanoseconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every row's inputs, with times that need the full 100 ns resolution the
// archive keeps (and a few nanoseconds it drops).
void makeSourceTree(const fs::path& root) {
    std::string deep = "deep";
    for (int level = 1; level <= 12; ++level)
        deep += "/level-" + std::string(level < 10 ? "0" : "") + std::to_string(level) + "-folder";
    const std::map<std::string, std::string> files = {
        {"text/readme.txt", textLines(10000, "readme")},
        {"text/notes.md", textLines(300, "notes")},
        {"data/noise.bin", noise(300 * 1024, 1)},
        {"data/table.dat", textLines(5000, "table")},
        {"bin/module.so", elfLike(160 * 1024)},
        {"later/added.txt", textLines(400, "added")},
        {"héllo/日本.txt", "non-ASCII names\n"},
        {"ünï/😀 € ß.txt", "outside the basic plane\n"},
        {deep + "/" + std::string(200, 'n') + ".txt", "far down\n"},
        {"empty.txt", ""},
        {"nested/only-empty/nothing.dat", ""},
        {"locked/readonly.txt", "do not change\n"},
        {"locked/writable.txt", "change me\n"},
    };
    time_t seconds = 1000000000;
    for (const auto& [name, content] : files) {
        writeFile(root / name, content);
        setModificationTime(root / name, seconds, 123456789);
        seconds += 86400 + 17;
    }
    fs::create_directories(root / "emptydir");
    fs::create_directories(root / "hollow/a/b");
    fs::permissions(root / "locked/readonly.txt", fs::perms(0444));
}

std::uint64_t fingerprint(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

// Each path below root with what is compared of it. Directories are compared
// by presence only: installs create their own in the modules directory.
// Of a file's mode only the read-only attribute is carried over.
std::map<std::string, std::string> describe(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root))
        return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        struct stat status {};
        if (lstat(entry.path().c_str(), &status) != 0) {
            tree[relative] = "unreadable";
        } else if (S_ISDIR(status.st_mode)) {
            tree[relative] = "directory";
        } else if (S_ISREG(status.st_mode)) {
            const std::string bytes = readFile(entry.path());
            std::ostringstream text;
            text << "file of " << bytes.size() << " bytes, fingerprint " << std::hex
                 << fingerprint(bytes) << std::dec << ", modified " << status.st_mtim.tv_sec << "."
                 << status.st_mtim.tv_nsec
                 << ((status.st_mode & S_IWUSR) ? ", writable" : ", read-only");
            tree[relative] = text.str();
        } else {
            tree[relative] = "something else";
        }
    }
    return tree;
}

int blocksOf(const std::string& listing) {
    const std::string key = "\nBlocks = ";
    const std::size_t at = listing.find(key);
    return at == std::string::npos ? 0 : std::atoi(listing.c_str() + at + key.size());
}

class ArchiveConformance : public ::testing::TestWithParam<Row> {
  protected:
    static void SetUpTestSuite() {
        if (!run("command -v 7zz >/dev/null 2>&1"))
            return;
        source_ = new ScratchDirectory;
        makeSourceTree(source_->path());
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }

    static ScratchDirectory* source_;
    ScratchDirectory scratch_;
};

ScratchDirectory* ArchiveConformance::source_ = nullptr;

TEST_P(ArchiveConformance, UnpacksAs7zzDoesOrWritesNothing) {
    if (source_ == nullptr)
        GTEST_SKIP() << "7zz is not installed (Debian package 7zip)";
    const Row& row = GetParam();
    const fs::path archive = scratch_ / "archive.7z";
    for (const Pack& pack : row.packs)
        ASSERT_TRUE(run("cd " + quoted(source_->path().string()) + " && 7zz a -bso0 -bse0 -bsp0 " +
                        pack.switches + " " + quoted(archive.string()) + " " + pack.inputs +
                        " </dev/null"));
    // What 7zz made is what the row is about.
    const std::string listing =
        output("7zz l -slt -pwrong " + quoted(archive.string()) + " </dev/null 2>&1");
    ASSERT_THAT(listing, ::testing::ContainsRegex(row.listed));
    ASSERT_GE(blocksOf(listing), row.minimumBlocks);

    const fs::path by7zz = scratch_ / "7zz";
    ASSERT_TRUE(run("7zz x -bso0 -bse0 -bsp0 -y -psecret -o" + quoted(by7zz.string()) + " " +
                    quoted(archive.string()) + " </dev/null"));
    const std::map<std::string, std::string> expected = describe(by7zz);
    ASSERT_FALSE(expected.empty());

    const fs::path parent = scratch_ / "ours";
    fs::create_directory(parent);
    const std::string modules = (parent / "modules").string();
    const int status = extractArchive(archive.c_str(), modules.data(), modules.size());
    if (row.unpacks) {
        EXPECT_EQ(checkArchiveMethods(archive.c_str()), kExtractOk);
        ASSERT_EQ(status, kExtractOk);
        EXPECT_EQ(describe(modules), expected);
    } else {
        EXPECT_EQ(checkArchiveMethods(archive.c_str()), kExtractUnsupportedMethod);
        EXPECT_EQ(status, kExtractUnsupportedMethod);
        EXPECT_EQ(describe(parent), (std::map<std::string, std::string>{}));
    }
}

INSTANTIATE_TEST_SUITE_P(archives, ArchiveConformance, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
