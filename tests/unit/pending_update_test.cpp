#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
        writeAll(staging_ / "unpacked" / name, files);
        writeFile(staging_ / "pending" / name, digestOf(scratch_.path(), files.at(name + ".so")));
    }

    // What is below staging besides its folders of each kind.
    Contents left() const {
        Contents contents = contentsBelow(staging_);
        for (const char* kind : {"unpacked", "set-aside", "journal", "pending", "kept"})
            if (contents.count(kind) != 0 && contents.at(kind) == "/")
                contents.erase(kind);
        return contents;
    }

    // The launcher starts: the module store opens.
    void start() { openModuleStore(scratch_.path().string()); }

    std::string log() const { return readFile(scratch_ / "log"); }

    ScratchDirectory scratch_;
    const fs::path modules_ = scratch_ / "modules";
    const fs::path staging_ = scratch_ / "modules.updates";
};

TEST_F(PendingUpdate, AStartPutsAKeptUpdateInPlaceAndRemovesIt) {
    keep("m", kUpdate);
    writeFile(staging_ / "set-aside" / "m" / "0", "left by a placing that was final");
    start();

    Contents expected = kUpdate;
    expected["other.so"] = "another module";
    EXPECT_EQ(contentsBelow(modules_), expected);
    EXPECT_EQ(left(), Contents()) << "marker, folder and what was replaced go";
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
         [](PendingUpdate& t) { writeAll(t.staging_ / "unpacked" / "m", kUpdate); },
         {{"unpacked/m", "/"},
          {"unpacked/m/m.so", "new library"},
          {"unpacked/m/m-data.bin", "new data"},
          {"unpacked/m/m-files", "/"},
          {"unpacked/m/m-files/help.txt", "help"},
          {"unpacked/m/m-empty", "/"}},
         ""},
        {"a marker without its folder",
         [](PendingUpdate& t) { writeFile(t.staging_ / "pending" / "m", std::string(128, 'a')); },
         {},
         "install m: the update kept at an earlier run is dropped: its marker is there without "
         "its folder"},
        {"a marker cut short",
         [](PendingUpdate& t) {
             t.keep("m", kUpdate);
             writeFile(t.staging_ / "pending" / "m",
                       digestOf(t.scratch_.path(), "new library").substr(0, 64));
         },
         {},
         "is not the library that was verified"},
        {"a marker of another library",
         [](PendingUpdate& t) {
             t.keep("m", kUpdate);
             writeFile(t.staging_ / "pending" / "m", digestOf(t.scratch_.path(), "old library"));
         },
         {},
         "is not the library that was verified"},
        {"a folder without the library",
         [](PendingUpdate& t) {
             t.keep("m", kUpdate);
             fs::remove(t.staging_ / "unpacked" / "m" / "m.so");
         },
         {},
         "is not the library that was verified"},
        {"a folder in place of a marker",
         [](PendingUpdate& t) {
             writeAll(t.staging_ / "unpacked" / "m", kUpdate);
             fs::create_directories(t.staging_ / "pending" / "m");
         },
         {{"unpacked/m", "/"},
          {"unpacked/m/m.so", "new library"},
          {"unpacked/m/m-data.bin", "new data"},
          {"unpacked/m/m-files", "/"},
          {"unpacked/m/m-files/help.txt", "help"},
          {"unpacked/m/m-empty", "/"},
          {"pending/m", "/"}},
         ""},
        {"names that are no module names",
         [](PendingUpdate& t) {
             t.keep("a\\b", {{"a\\b.so", "new"}});
             t.keep("\x01", {{"\x01.so", "new"}});
         },
         {{"unpacked/a\\b", "/"},
          {"unpacked/a\\b/a\\b.so", "new"},
          {"pending/a\\b", ""},
          {"unpacked/\x01", "/"},
          {"unpacked/\x01/\x01.so", "new"},
          {"pending/\x01", ""}},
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
        EXPECT_EQ(left(), row.stagingAfter);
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
        {"a held companion", [] {}, locked(data), false,
         data + " cannot be moved aside: held by another process (injected)"},
        {"a held library", [] {}, locked(library), false,
         library + " cannot be moved aside: held by another process (injected)"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(modules_);
        fs::remove_all(staging_);
        writeAll(modules_, kInstalled);
        keep("m", kUpdate);
        row.arrange();
        const Contents installed = contentsBelow(modules_);
        const Contents kept = left();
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
        EXPECT_EQ(left(), kept);
        EXPECT_THAT(log(), ::testing::HasSubstr(
                               " install m: the update kept at an earlier run waits for the next "
                               "start: " +
                               row.logged + "; nothing changed in " + modules_.string() + "\n"));

        if (row.freeTheWay)
            fs::remove_all(data);
        start();
        EXPECT_EQ(readFile(modules_ / "m.so"), "new library");
        EXPECT_EQ(readFile(modules_ / "m-data.bin"), "new data");
        EXPECT_EQ(left(), Contents());
    }
}

}  // namespace

namespace {

// A placing whose undo fails keeps its journal and what it set aside, which
// may be the only copy of an old file; the next start undoes the rest, and
// only then does the set-aside file go.
TEST_F(PendingUpdate, AFailedUndoKeepsTheSetAsideFilesUntilTheNextStartUndoesIt) {
    keep("m", kUpdate);
    {
        FileFaults faults = locked((modules_ / "m.so").string());
        faults.failedRenameFrom = "set-aside";
        FaultyFiles faulty(faults);
        start();
        EXPECT_GT(faulty.injected().failedRenames, 0) << "the undo never failed";
    }
    EXPECT_FALSE(fs::exists(modules_ / "m-data.bin"));
    EXPECT_EQ(readFile(staging_ / "set-aside" / "m" / "0"), "old data") << "the only copy";
    EXPECT_TRUE(fs::exists(staging_ / "journal" / "m"));
    EXPECT_THAT(log(), ::testing::HasSubstr("and undoing that failed"));

    start();
    EXPECT_EQ(contentsBelow(modules_), kInstalled);
    EXPECT_FALSE(fs::exists(staging_ / "set-aside" / "m"));
    EXPECT_FALSE(fs::exists(staging_ / "journal" / "m"));
    EXPECT_THAT(log(), ::testing::HasSubstr(
                           " install m: a placing an earlier run left half done is undone; " +
                           modules_.string() + " is as before it\n"));
}

// The process ends between two moves: the next start undoes what was moved,
// from the journal, then applies the update that is still pending.
TEST_F(PendingUpdate, APlacingThatACrashEndedIsUndoneAtTheNextStart) {
    keep("m", kUpdate);
    for (int renames : {0, 1, 2}) {
        SCOPED_TRACE(renames);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FaultyFiles faulty(crashAfterRenames(renames, (modules_ / "").string()));
            start();
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), kCrashExitCode) << "the crash never came";
        EXPECT_TRUE(fs::exists(staging_ / "journal" / "m"));
        if (renames > 0) {
            EXPECT_EQ(readFile(staging_ / "set-aside" / "m" / "0"), "old data");
        }
    }
    start();
    Contents expected = kUpdate;
    expected["other.so"] = "another module";
    EXPECT_EQ(contentsBelow(modules_), expected);
    EXPECT_EQ(left(), Contents());
    EXPECT_THAT(log(), ::testing::HasSubstr("install m: a placing an earlier run left half done "
                                            "is undone"));
}

// A journal cut short was being written when the process ended, before any
// file moved: it is dropped, and the update still waiting is applied.
TEST_F(PendingUpdate, AJournalCutShortMeansNoFileHadMoved) {
    keep("m", kUpdate);
    writeFile(staging_ / "journal" / "m", std::string("Rm-data.bin\0Dm-em", 17));
    fs::create_directories(staging_ / "set-aside" / "m");
    start();
    EXPECT_EQ(readFile(modules_ / "m.so"), "new library");
    EXPECT_EQ(left(), Contents());
    EXPECT_THAT(log(), ::testing::HasSubstr("is no whole journal; no file had moved"));
}

// Staging, set-aside files, journals and markers live in folders of their
// own, so modules whose names end like an earlier version's staging names
// are modules like any other.
TEST_F(PendingUpdate, ModulesNamedLikeStagingFilesKeepTheirOwnUpdates) {
    keep("m", kUpdate);
    keep("m.pending", {{"m.pending.so", "pending's library"}});
    keep("m.replaced", {{"m.replaced.so", "replaced's library"}});
    start();
    EXPECT_EQ(readFile(modules_ / "m.so"), "new library");
    EXPECT_EQ(readFile(modules_ / "m.pending.so"), "pending's library");
    EXPECT_EQ(readFile(modules_ / "m.replaced.so"), "replaced's library");
    EXPECT_EQ(left(), Contents());
}

// What an earlier version kept in modules.staging is taken over: its pending
// update is applied, a folder of set-aside files (possibly the only copies
// of what a crash interrupted) is kept, unpacked leftovers go.
TEST_F(PendingUpdate, AStartTakesOverWhatAnEarlierVersionKept) {
    const fs::path earlier = scratch_ / "modules.staging";
    writeAll(earlier / "m", kUpdate);
    writeFile(earlier / "m.pending", digestOf(scratch_.path(), "new library"));
    writeFile(earlier / "x.replaced" / "0", "only copy");
    fs::create_directories(earlier / "y.replaced");
    writeFile(earlier / "y" / "y.so", "unpacked copy");
    start();

    Contents expected = kUpdate;
    expected["other.so"] = "another module";
    EXPECT_EQ(contentsBelow(modules_), expected);
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_EQ(left(), (Contents{{"kept/x.replaced", "/"}, {"kept/x.replaced/0", "only copy"}}));
    EXPECT_THAT(log(), ::testing::HasSubstr("install m: the update an earlier version kept in "));
    EXPECT_THAT(
        log(), ::testing::HasSubstr(" are kept in " + (staging_ / "kept" / "x.replaced").string()));
}

// A move that no later try would make (here a file where a folder must be)
// drops the update and says why; nothing in modules changes.
TEST_F(PendingUpdate, AMoveThatCanNeverSucceedDropsTheUpdate) {
    writeFile(modules_ / "m-files", "a file where a folder must be");
    keep("m", kUpdate);
    const Contents before = contentsBelow(modules_);
    start();
    EXPECT_EQ(contentsBelow(modules_), before);
    EXPECT_EQ(left(), Contents());
    EXPECT_THAT(log(), ::testing::HasSubstr("install m: the update kept at an earlier run is "
                                            "dropped: " +
                                            (modules_ / "m-files" / "help.txt").string() +
                                            " cannot be put in place: error 20: Not a directory"));
}

}  // namespace
