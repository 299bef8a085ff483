#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/diagnostic_log.h"
#include "fault_files.h"
#include "install/sha512_file.h"
#include "install/staged_install.h"
#include "modules/module_store.h"
#include "scratch_files.h"

using namespace launcher;

namespace {

namespace fs = std::filesystem;
using Contents = DirectoryContents;

void writeAll(const fs::path& root, const Contents& contents) {
    for (const auto& [relative, bytes] : contents) {
        if (bytes == "/")
            fs::create_directories(root / relative);
        else
            writeFile(root / relative, bytes);
    }
}

// Digest text of bytes, as an install's marker holds it for its library.
std::string digestOf(const fs::path& scratch, const std::string& bytes) {
    writeFile(scratch / "digest-input", bytes);
    std::string digest = sha512Text((scratch / "digest-input").c_str());
    fs::remove(scratch / "digest-input");
    return digest;
}

const Contents kInstalled = {
    {"m.so", "old library"}, {"m-data.bin", "old data"}, {"other.so", "another module"}};
const Contents kUpdate = {{"m.so", "new library"},
                          {"m-data.bin", "new data"},
                          {"m-files", "/"},
                          {"m-files/help.txt", "help"},
                          {"m-empty", "/"}};

// An install directory with modules installed and pending updates kept, as
// a launcher finds it when it starts; the diagnostic log is on.
class PendingUpdate : public ::testing::Test {
  public:
    void SetUp() override {
        writeAll(modules_, kInstalled);
        fs::create_directories(staging_);
        ASSERT_TRUE(openDiagnosticLog((scratch_ / "log").c_str()));
    }
    void TearDown() override { closeDiagnosticLog(); }

    // What an install leaves when it keeps an update of name: its files in
    // a folder, then the marker with the library's digest.
    void keep(const std::string& name, const Contents& files) {
        writeAll(staging_ / name, files);
        writeFile(staging_ / (name + ".pending"),
                  digestOf(scratch_.path(), files.at(name + ".so")));
    }

    // The launcher starts: the module store opens.
    void start() { openModuleStore(scratch_.path().string()); }

    std::string log() const { return readFile(scratch_ / "log"); }

    ScratchDirectory scratch_;
    const fs::path modules_ = scratch_ / "modules";
    const fs::path staging_ = scratch_ / "modules.staging";
};

TEST_F(PendingUpdate, AStartPutsAKeptUpdateInPlaceAndRemovesIt) {
    keep("m", kUpdate);
    writeFile(staging_ / "m.replaced" / "0", "left by an earlier run");
    start();

    Contents expected = kUpdate;
    expected["other.so"] = "another module";
    EXPECT_EQ(contentsBelow(modules_), expected);
    EXPECT_EQ(contentsBelow(staging_), Contents()) << "marker, folder and what was replaced go";
    EXPECT_THAT(log(), ::testing::HasSubstr(
                           " install m: the update kept at an earlier run is put in place in " +
                           modules_.string() + "\n"));

    // Nothing is applied twice.
    fs::remove(modules_ / "m-data.bin");
    start();
    EXPECT_FALSE(fs::exists(modules_ / "m-data.bin"));
}

// Only a folder with its marker, holding the library whose digest the marker
// holds, under a module's name, is ever applied; what cannot be one is
// removed, what might be another module's is left.
TEST_F(PendingUpdate, WhatIsNoCompleteUpdateIsNeverApplied) {
    struct Row {
        const char* what;
        std::function<void(PendingUpdate&)> arrange;
        Contents stagingAfter;  // empty: everything is removed
        const char* logged;     // empty: nothing is
    } rows[] = {
        {"a folder without its marker",
         [](PendingUpdate& t) { writeAll(t.staging_ / "m", kUpdate); },
         {{"m", "/"},
          {"m/m.so", "new library"},
          {"m/m-data.bin", "new data"},
          {"m/m-files", "/"},
          {"m/m-files/help.txt", "help"},
          {"m/m-empty", "/"}},
         ""},
        {"a marker without its folder",
         [](PendingUpdate& t) { writeFile(t.staging_ / "m.pending", std::string(128, 'a')); },
         {},
         "install m: the update kept at an earlier run is dropped: its marker is there without "
         "its folder"},
        {"a marker cut short",
         [](PendingUpdate& t) {
             t.keep("m", kUpdate);
             writeFile(t.staging_ / "m.pending",
                       digestOf(t.scratch_.path(), "new library").substr(0, 64));
         },
         {},
         "is not the library that was verified"},
        {"a marker of another library",
         [](PendingUpdate& t) {
             t.keep("m", kUpdate);
             writeFile(t.staging_ / "m.pending", digestOf(t.scratch_.path(), "old library"));
         },
         {},
         "is not the library that was verified"},
        {"a folder without the library",
         [](PendingUpdate& t) {
             t.keep("m", kUpdate);
             fs::remove(t.staging_ / "m" / "m.so");
         },
         {},
         "is not the library that was verified"},
        {"a folder with the marker's name: another module's staging",
         [](PendingUpdate& t) { writeFile(t.staging_ / "m.pending" / "m.pending.so", "x"); },
         {{"m.pending", "/"}, {"m.pending/m.pending.so", "x"}},
         ""},
        {"names that are no module names",
         [](PendingUpdate& t) {
             t.keep("a\\b", {{"a\\b.so", "new"}});
             t.keep("\x01", {{"\x01.so", "new"}});
             writeFile(t.staging_ / ".pending", digestOf(t.scratch_.path(), "new"));
         },
         {{"a\\b", "/"},
          {"a\\b/a\\b.so", "new"},
          {"a\\b.pending", ""},
          {"\x01", "/"},
          {"\x01/\x01.so", "new"},
          {"\x01.pending", ""},
          {".pending", ""}},
         ""},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(staging_);
        fs::create_directories(staging_);
        row.arrange(*this);
        // Markers of the names that are no module names: their digests.
        for (auto& [path, bytes] : row.stagingAfter)
            if (bytes.empty())
                bytes = readFile(staging_ / path);
        const std::string logBefore = log();

        start();
        EXPECT_EQ(contentsBelow(modules_), kInstalled);
        EXPECT_EQ(contentsBelow(staging_), row.stagingAfter);
        const std::string logged = log().substr(logBefore.size());
        if (*row.logged == '\0')
            EXPECT_EQ(logged, "");
        else
            EXPECT_THAT(logged, ::testing::HasSubstr(row.logged));
    }
}

// A file that cannot be put in place leaves everything as it was, the update
// waits for the next start, and the start after the file is free applies it.
TEST_F(PendingUpdate, AnUpdateThatCannotBePutInPlaceWaitsForTheNextStart) {
    const std::string data = (modules_ / "m-data.bin").string();
    const std::string library = (modules_ / "m.so").string();
    struct Row {
        const char* what;
        std::function<void()> arrange;    // before the first start
        std::optional<FileFaults> files;  // during it
        bool freeTheWay;                  // before the second start
        std::string logged;
    } rows[] = {
        {"a folder in the way",
         [&] {
             fs::remove(data);
             writeFile(fs::path(data) / "in the way", "x");
         },
         std::nullopt, true, data + " is a folder"},
        // Held as on Windows by another process: the companion goes first, the
        // library last, so the second takes back a move already made.
        {"a held companion", [] {}, locked(data), false, data + " cannot be moved aside"},
        {"a held library", [] {}, locked(library), false, library + " cannot be moved aside"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(modules_);
        fs::remove_all(staging_);
        writeAll(modules_, kInstalled);
        keep("m", kUpdate);
        row.arrange();
        const Contents installed = contentsBelow(modules_);
        const Contents kept = contentsBelow(staging_);
        {
            std::optional<FaultyFiles> faulty;
            if (row.files.has_value())
                faulty.emplace(*row.files);
            start();
            if (faulty.has_value()) {
                EXPECT_GT(faulty->injected().all(), 0) << "the fault never struck";
            }
        }
        EXPECT_EQ(contentsBelow(modules_), installed);
        EXPECT_EQ(contentsBelow(staging_), kept);
        EXPECT_THAT(log(), ::testing::HasSubstr(
                               " install m: the update kept at an earlier run waits for the next "
                               "start: " +
                               row.logged + "; nothing changed in " + modules_.string() + "\n"));

        if (row.freeTheWay)
            fs::remove_all(data);
        start();
        EXPECT_EQ(readFile(modules_ / "m.so"), "new library");
        EXPECT_EQ(readFile(modules_ / "m-data.bin"), "new data");
        EXPECT_EQ(contentsBelow(staging_), Contents());
    }
}

}  // namespace
