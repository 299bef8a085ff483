#include "install/extract_archive.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fault_files.h"
#include "scratch_files.h"

using namespace launcher;

namespace {

namespace fs = std::filesystem;

// Status codes of the archive reader that a damaged entry yields.
constexpr int kReaderDataError = 1;
constexpr int kReaderCrcError = 3;

int extract(const fs::path& archive, const fs::path& output) {
    const std::string directory = output.string();
    return extractArchive(archive.c_str(), directory.data(), directory.size());
}

bool make7z(const fs::path& archive, const fs::path& sourceDirectory, const std::string& switches,
            const std::string& inputs = ".") {
    return run("cd " + quoted(sourceDirectory.string()) + " && 7zz a -bso0 -bse0 -bsp0 " +
               switches + " " + quoted(archive.string()) + " " + inputs);
}

bool unpackWith7zz(const fs::path& archive, const fs::path& output) {
    return run("7zz x -bso0 -bse0 -bsp0 -y -o" + quoted(output.string()) + " " +
               quoted(archive.string()));
}

timespec modificationTime(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mtim;
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

void setModificationTime(const fs::path& path, time_t seconds, long nanoseconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Everything below root: "d" for a directory, "l" for a link, or "f" and the
// bytes of a file.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root))
        return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            tree[relative] = "l";
        } else if (entry.is_directory()) {
            tree[relative] = "d";
        } else {
            tree[relative] = "f" + readFile(entry.path());
        }
    }
    return tree;
}

std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

std::string text(std::size_t lines, const std::string& seed) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i)
        out += seed + " line " + std::to_string(i * 7919 % 1000) + " of the sample text\n";
    return out;
}

// Bytes shaped like x86 code: call and jump opcodes with relative targets,
// which the branch filters rewrite.
std::string codeLike(std::size_t size) {
    std::string bytes = noise(size, 99);
    for (std::size_t at = 0; at + 5 <= size; at += 16) {
        bytes[at] = static_cast<char>(at % 32 == 0 ? 0xE8 : 0xE9);
        bytes[at + 4] = 0;
    }
    return bytes;
}

// The tree every fixture archive holds, with a fixed modification time per
// file (whole 100-nanosecond units, as archives store them).
class ExtractArchive : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        source_ = new ScratchDirectory;
        const fs::path root = source_->path() / "tree";
        const std::map<std::string, std::string> files = {
            {"top.txt", text(50, "top")},
            {"empty.bin", ""},
            {"block.bin", noise(3 * 4096, 1)},
            {"nested/a/b/c.txt", text(200, "deep")},
            {"nested/a/other.txt", text(3, "other")},
            {"nested/code.bin", codeLike(96 * 1024)},
            {"big/compressible.txt", text(20000, "big")},
            {"big/noise.bin", noise(70000, 2)},
            {"ünïcødé/€ 😀.txt", "non-ASCII name\n"},
        };
        time_t seconds = 1000000000;
        for (const auto& [name, content] : files) {
            writeFile(root / name, content);
            setModificationTime(root / name, seconds, 123456700);
            fileTimes_[name] = {seconds, 123456700};
            seconds += 86400 + 17;
        }
        fs::create_directories(root / "emptydir");
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }

    static fs::path sourceTree() { return source_->path() / "tree"; }

    // Every file of output has the time of its source file.
    static void expectSourceTimes(const fs::path& output) {
        for (const auto& [name, time] : fileTimes_) {
            timespec actual = modificationTime(output / name);
            EXPECT_EQ(actual.tv_sec, time.tv_sec) << name;
            EXPECT_EQ(actual.tv_nsec, time.tv_nsec) << name;
        }
    }

    static ScratchDirectory* source_;
    static std::map<std::string, timespec> fileTimes_;
    ScratchDirectory scratch_;
};

ScratchDirectory* ExtractArchive::source_ = nullptr;
std::map<std::string, timespec> ExtractArchive::fileTimes_;

TEST_F(ExtractArchive, EveryMethodUnpacksLike7zz) {
    struct Case {
        const char* label;
        const char* switches;
        const char* method;  // as the archive listing names it
    } cases[] = {
        {"lzma2-solid", "-m0=LZMA2 -ms=on", "LZMA2"},
        {"lzma2-per-file", "-m0=LZMA2 -ms=off", "LZMA2"},
        {"solid-blocks-of-3", "-m0=LZMA2 -ms=3f", "LZMA2"},
        {"lzma", "-m0=LZMA", "LZMA:"},
        {"ppmd", "-m0=PPMd", "PPMD"},
        {"bcj", "-mf=BCJ", "BCJ LZMA2"},
        {"bcj2", "-mf=BCJ2", "BCJ2"},
        {"arm64", "-mf=ARM64", "ARM64"},
        {"delta", "-mf=Delta:4", "Delta:4"},
        {"bcj-ppmd", "-mf=BCJ -m0=PPMd", "BCJ PPMD"},
        {"copy", "-m0=Copy", "Copy"},
        {"plain-header", "-mhc=off", "LZMA2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path archive = scratch_ / (std::string(c.label) + ".7z");
        ASSERT_TRUE(make7z(archive, sourceTree(), c.switches));
        ASSERT_THAT(output("7zz l -slt " + quoted(archive.string())),
                    ::testing::HasSubstr(std::string("Method = ") + c.method));
        const fs::path expected = scratch_ / (std::string(c.label) + "-7zz");
        const fs::path actual = scratch_ / (std::string(c.label) + "-ours");
        ASSERT_TRUE(unpackWith7zz(archive, expected));

        ASSERT_EQ(extract(archive, actual), kExtractOk);
        EXPECT_EQ(treeOf(actual), treeOf(expected));
        EXPECT_EQ(treeOf(actual).count("emptydir"), 1u);
        expectSourceTimes(actual);
    }
}

TEST_F(ExtractArchive, EntriesWithoutTimesKeepTheTimeOfWriting) {
    const fs::path archive = scratch_ / "untimed.7z";
    ASSERT_TRUE(make7z(archive, sourceTree(), "-mtm=off"));
    const time_t before = std::time(nullptr);
    ASSERT_EQ(extract(archive, scratch_ / "out"), kExtractOk);
    EXPECT_GE(modificationTime(scratch_ / "out/nested/a/b/c.txt").tv_sec, before - 1);
    EXPECT_GE(modificationTime(scratch_ / "out/empty.bin").tv_sec, before - 1);
}

TEST_F(ExtractArchive, ReplacesExistingFiles) {
    const fs::path archive = scratch_ / "tree.7z";
    ASSERT_TRUE(make7z(archive, sourceTree(), ""));
    const fs::path out = scratch_ / "out";
    writeFile(out / "top.txt", text(500, "an older and much longer top"));
    writeFile(out / "nested/a/b/c.txt", "old");
    writeFile(out / "empty.bin", "was not empty");

    ASSERT_EQ(extract(archive, out), kExtractOk);
    EXPECT_EQ(treeOf(out), treeOf(sourceTree()));
    expectSourceTimes(out);
}

TEST_F(ExtractArchive, ArchiveWithoutEntriesCreatesNothing) {
    const fs::path archive = scratch_ / "empty.7z";
    ASSERT_TRUE(make7z(archive, sourceTree(), "", "top.txt"));
    ASSERT_TRUE(run("7zz d -bso0 -bsp0 " + quoted(archive.string()) + " '*'"));
    ASSERT_EQ(fs::file_size(archive), 32u);  // the signature header alone

    EXPECT_EQ(extract(archive, scratch_ / "out"), kExtractOk);
    EXPECT_FALSE(fs::exists(scratch_ / "out"));
}

TEST_F(ExtractArchive, UnreadableArchivesTouchNoOutput) {
    const fs::path good = scratch_ / "good.7z";
    ASSERT_TRUE(make7z(good, sourceTree(), ""));
    const std::string bytes = readFile(good);
    writeFile(scratch_ / "truncated.7z", bytes.substr(0, bytes.size() / 2));
    writeFile(scratch_ / "text.7z", text(100, "not an archive"));

    std::filesystem::create_symlink(good, scratch_ / "link.7z");
    struct Case {
        const char* archive;
        int status;  // 0: any failure
    } cases[] = {
        {"missing.7z", kExtractReadFailed},
        {"link.7z", kExtractReadFailed},
        {".", kExtractReadFailed},
        {"truncated.7z", 0},
        {"text.7z", 0},
    };
    for (const Case& c : cases) {
        const int status = extract(scratch_ / c.archive, scratch_ / "out");
        if (c.status != 0) {
            EXPECT_EQ(status, c.status) << c.archive;
        } else {
            EXPECT_NE(status, kExtractOk) << c.archive;
        }
        EXPECT_FALSE(fs::exists(scratch_ / "out")) << c.archive;
    }
}

// Size of each packed stream of an archive with one block per file, in
// listing order (which is block order).
std::vector<std::uint64_t> packedSizes(const fs::path& archive) {
    std::vector<std::uint64_t> sizes;
    std::istringstream listing(output("7zz l -slt " + quoted(archive.string())));
    std::string line;
    const std::string key = "Packed Size = ";
    while (std::getline(listing, line))
        if (line.rfind(key, 0) == 0 && line.size() > key.size())
            sizes.push_back(std::stoull(line.substr(key.size())));
    return sizes;
}

TEST_F(ExtractArchive, DamagedEntryStopsAfterTheEntriesBeforeIt) {
    ScratchDirectory files;
    writeFile(files / "1.txt", text(2000, "first"));
    writeFile(files / "2.txt", text(2000, "second"));
    writeFile(files / "3.txt", text(2000, "third"));
    const fs::path archive = scratch_ / "three.7z";
    ASSERT_TRUE(make7z(archive, files.path(), "-m0=LZMA2 -ms=off", "1.txt 2.txt 3.txt"));
    const std::vector<std::uint64_t> packed = packedSizes(archive);
    ASSERT_EQ(packed.size(), 3u);

    // Past the 32-byte signature header the packed streams follow each other.
    std::string bytes = readFile(archive);
    const std::size_t inSecond = 32 + packed[0] + packed[1] / 2;
    bytes[inSecond] = static_cast<char>(bytes[inSecond] ^ 0x5A);
    writeFile(archive, bytes);

    const fs::path out = scratch_ / "out";
    EXPECT_THAT(extract(archive, out), ::testing::AnyOf(kReaderDataError, kReaderCrcError));
    EXPECT_EQ(readFile(out / "1.txt"), readFile(files / "1.txt"));
    EXPECT_FALSE(fs::exists(out / "2.txt"));
    EXPECT_FALSE(fs::exists(out / "3.txt"));
}

// A block of several MiB is decoded into a buffer of the platform's own for
// large ones; damage in it is still found before anything is written.
TEST_F(ExtractArchive, ABlockOfManyMiBUnpacksWholeOrNotAtAll) {
    ScratchDirectory files;
    writeFile(files / "noise.bin", noise(6 * 1024 * 1024 + 5, 3));
    writeFile(files / "tail.txt", text(2000, "tail"));
    const fs::path archive = scratch_ / "large.7z";
    ASSERT_TRUE(make7z(archive, files.path(), "-m0=LZMA2 -ms=on"));

    ASSERT_EQ(extract(archive, scratch_ / "out"), kExtractOk);
    EXPECT_EQ(treeOf(scratch_ / "out"), treeOf(files.path()));

    std::string bytes = readFile(archive);
    const std::size_t inBlock = 32 + 3 * 1024 * 1024;
    bytes[inBlock] = static_cast<char>(bytes[inBlock] ^ 0x5A);
    writeFile(archive, bytes);
    const fs::path damaged = scratch_ / "damaged";
    EXPECT_THAT(extract(archive, damaged), ::testing::AnyOf(kReaderDataError, kReaderCrcError));
    EXPECT_FALSE(fs::exists(damaged / "noise.bin"));
    EXPECT_FALSE(fs::exists(damaged / "tail.txt"));
}

TEST_F(ExtractArchive, OnlyTheReadOnlyAttributeReachesFiles) {
    ScratchDirectory files;
    writeFile(files / "readonly.txt", "r");
    writeFile(files / "tool.sh", "#!/bin/sh\n");
    writeFile(files / "plain.txt", "p");
    fs::permissions(files / "readonly.txt", fs::perms(0444));
    fs::permissions(files / "tool.sh", fs::perms(0755));
    const fs::path archive = scratch_ / "modes.7z";
    ASSERT_TRUE(make7z(archive, files.path(), ""));
    // Stored with the POSIX mode in the upper half of the attribute word.
    ASSERT_THAT(output("7zz l -slt " + quoted(archive.string())),
                ::testing::HasSubstr("-rwxr-xr-x"));

    const fs::path out = scratch_ / "out";
    ASSERT_EQ(extract(archive, out), kExtractOk);
    EXPECT_EQ(modeOf(out / "readonly.txt") & 0222, 0u);
    EXPECT_EQ(modeOf(out / "tool.sh") & 0111, 0u);
    EXPECT_NE(modeOf(out / "plain.txt") & 0200, 0u);
    EXPECT_NE(modeOf(out / "tool.sh") & 0200, 0u);
}

// A library in use (here loaded by this process) that an extraction replaces
// keeps its bytes for its user; the file of its name is then the new one.
TEST_F(ExtractArchive, ALibraryInUseKeepsItsBytesWhenReplaced) {
    const std::string builds = LAUNCHER_TEST_BINARY_DIR "/library_builds/";
    fs::path archives[2];
    for (int build : {1, 2}) {
        ScratchDirectory files;
        fs::copy_file(builds + std::to_string(build) + "/helper.so", files / "helper.so");
        archives[build - 1] = scratch_ / ("build" + std::to_string(build) + ".7z");
        ASSERT_TRUE(make7z(archives[build - 1], files.path(), ""));
    }
    const fs::path out = scratch_ / "out";
    ASSERT_EQ(extract(archives[0], out), kExtractOk);
    void* library = dlopen((out / "helper.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto marker = reinterpret_cast<int (*)()>(dlsym(library, "fixtureLibraryMarker"));
    ASSERT_NE(marker, nullptr);
    ASSERT_EQ(marker(), 1);

    // Rewritten in place, the mapped code would be build 2's, or cut short.
    ASSERT_EQ(extract(archives[1], out), kExtractOk);
    EXPECT_EQ(marker(), 1);
    EXPECT_EQ(readFile(out / "helper.so"), readFile(builds + "2/helper.so"));
    EXPECT_EQ(namesIn(out), std::set<std::string>{"helper.so"});
    dlclose(library);
}

// Limits the size of every file this process writes, while it lives.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Beyond the limit a write fails instead of ending the process.
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limited{bytes, saved_.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

TEST_F(ExtractArchive, AFileThatCannotBeWrittenWhollyLeavesTheOldOneInPlace) {
    ScratchDirectory files;
    writeFile(files / "module.so", noise(64 * 1024, 5));
    const fs::path archive = scratch_ / "module.7z";
    ASSERT_TRUE(make7z(archive, files.path(), ""));
    const fs::path out = scratch_ / "out";
    writeFile(out / "module.so", "the module as it was");
    {
        FileSizeLimit limit(16 * 1024);
        EXPECT_EQ(extract(archive, out), kExtractWriteFailed);
    }
    const std::string left = readFile(out / "module.so");
    EXPECT_TRUE(left == "the module as it was") << left.size() << " bytes of something else";
    EXPECT_EQ(namesIn(out), std::set<std::string>{"module.so"}) << "no temporary file stays";
}

// File faults while an entry is written over an older file: the entry fails,
// the older file keeps its name and bytes, and no temporary file stays. A
// locked archive is not read at all.
TEST_F(ExtractArchive, FileFaultsLeaveTheOldFileAndNoTemporaryOne) {
    ScratchDirectory files;
    writeFile(files / "module.so", noise(64 * 1024, 5));
    const fs::path archive = scratch_ / "module.7z";
    ASSERT_TRUE(make7z(archive, files.path(), ""));
    const fs::path out = scratch_ / "out";
    struct Case {
        const char* fault;
        FileFaults faults;
        int status;
    } cases[] = {
        {"the disk fills mid-file", diskFull(16 * 1024), kExtractWriteFailed},
        {"a short write", shortWrites(".extracting-"), kExtractWriteFailed},
        {"the new file cannot be renamed", failedRenames(".extracting-"), kExtractWriteFailed},
        {"the old file is locked", locked("out/module.so"), kExtractWriteFailed},
        {"the archive is locked", locked("module.7z"), kExtractReadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(out);
        writeFile(out / "module.so", "the module as it was");
        {
            FaultyFiles faulty(c.faults);
            EXPECT_EQ(extract(archive, out), c.status);
            EXPECT_GT(faulty.injected().all(), 0) << "the fault never struck";
        }
        EXPECT_EQ(readFile(out / "module.so"), "the module as it was");
        EXPECT_EQ(namesIn(out), std::set<std::string>{"module.so"}) << "no temporary file stays";
    }
    EXPECT_EQ(extract(archive, out), kExtractOk) << "once the faults are gone";
    EXPECT_EQ(readFile(out / "module.so"), noise(64 * 1024, 5));
}

std::uint32_t crc32(const std::string& bytes, std::size_t from, std::size_t count) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = from; i < from + count; ++i) {
        crc ^= static_cast<unsigned char>(bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

std::uint64_t readLittleEndian(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void writeLittleEndian(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

// Gives an entry of an archive written with a plain header another name of
// the same length, as a hand-made archive could carry, and mends the header
// checksums so that the archive stays valid.
void renameEntry(const fs::path& archive, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = readFile(archive);
    const std::size_t at = bytes.find(utf16le(from));
    ASSERT_NE(at, std::string::npos) << from;
    ASSERT_EQ(bytes.find(utf16le(from), at + 1), std::string::npos) << from;
    bytes.replace(at, 2 * to.size(), utf16le(to));
    const std::uint64_t headerOffset = 32 + readLittleEndian(bytes, 12, 8);
    const std::uint64_t headerSize = readLittleEndian(bytes, 20, 8);
    ASSERT_LE(headerOffset + headerSize, bytes.size());
    writeLittleEndian(bytes, 28, crc32(bytes, headerOffset, headerSize));
    writeLittleEndian(bytes, 8, crc32(bytes, 12, 20));
    writeFile(archive, bytes);
}

// Names that lead out of the output directory, by themselves or through a
// link already there. Each sits between two harmless entries.
TEST_F(ExtractArchive, RefusesEntriesThatLeaveTheOutputDirectory) {
    const fs::path root = scratch_ / "root";
    const fs::path out = root / "out";
    const fs::path outside = root / "outside";
    struct Case {
        std::string name;
        std::string link;  // made in the output directory first, when set
        fs::path linkTarget;
    } cases[] = {
        {"../evil.txt", "", {}},
        {"ok/../../outside/target.txt", "", {}},
        {(outside / "target.txt").string(), "", {}},
        {"link/evil.txt", "link", outside},
        {"link/sub/evil.txt", "link", outside},
        {"m.txt", "m.txt", outside / "target.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        writeFile(outside / "target.txt", "keep");
        if (!c.link.empty()) {
            fs::create_directories(out);
            fs::create_symlink(c.linkTarget, out / c.link);
        }
        ScratchDirectory files;
        // Archived in name order: a.txt, the placeholder, z.txt.
        const std::string placeholder = "m" + std::string(c.name.size() - 5, 'q') + ".txt";
        writeFile(files / "a.txt", "before");
        writeFile(files / placeholder, "evil");
        writeFile(files / "z.txt", "after");
        const fs::path archive = files / "evil.7z";
        ASSERT_TRUE(make7z(archive, files.path(), "-mhc=off", "a.txt " + placeholder + " z.txt"));
        ASSERT_NO_FATAL_FAILURE(renameEntry(archive, placeholder, c.name));

        EXPECT_EQ(extract(archive, out), kExtractUnsafeEntry);
        // A name is refused before anything is written; a link on disk when
        // the entry's turn comes.
        if (c.link.empty()) {
            EXPECT_FALSE(fs::exists(out / "a.txt"));
        } else {
            EXPECT_EQ(readFile(out / "a.txt"), "before");
        }
        EXPECT_FALSE(fs::exists(out / "z.txt"));
        const std::set<std::string> made = c.link.empty() ? std::set<std::string>{"outside"}
                                                          : std::set<std::string>{"out", "outside"};
        EXPECT_EQ(namesIn(root), made);
        EXPECT_EQ(treeOf(outside), (std::map<std::string, std::string>{{"target.txt", "fkeep"}}));
    }
}

// Two entries of one name: the second would silently replace the first.
// The archive is refused before anything is written.
TEST_F(ExtractArchive, RefusesTwoEntriesOfOneName) {
    const struct {
        const char* first;
        const char* placeholder;  // renamed to second
        const char* second;
    } cases[] = {
        {"a.txt", "q.txt", "a.txt"},
        {"a.txt", "q.txt", "A.TXT"},
        {"d/a.txt", "dqa.txt", "d\\a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        ScratchDirectory files;
        writeFile(files / c.first, "first");
        writeFile(files / c.placeholder, "second");
        const fs::path archive = files / "twice.7z";
        ASSERT_TRUE(make7z(archive, files.path(), "-mhc=off",
                           quoted(c.first) + " " + quoted(c.placeholder)));
        ASSERT_NO_FATAL_FAILURE(renameEntry(archive, c.placeholder, c.second));
        const fs::path out = scratch_ / "twice";
        EXPECT_EQ(extract(archive, out), kExtractDuplicateEntry);
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
