// Faults in the install path's file calls: a table that wraps the native one
// (platform/file_calls.h) and fails the calls a test picks, as a full disk, a
// short write, a refused rename or a file another process holds would.
// Thread-safe: the faults and the files they track are private to
// fault_files.cpp under its mutex; a FaultyFiles is made and ended only while
// no install runs, one at a time.
#pragma once

#include <cstdint>
#include <string>

namespace launcher {

// Which calls fail. A path pattern matches every path that contains it;
// an empty one matches none.
struct FileFaults {
    // Disk full: once diskFullAfter bytes have been written in all (only
    // writes to files matching diskFullPath count, when it is set), each
    // write stores what still fits and fails. -1: the disk never fills.
    std::int64_t diskFullAfter = -1;
    std::string diskFullPath;
    // Short writes: each write to a file matching this stores half of its
    // bytes and fails, as the seam allows.
    std::string shortWritePath;
    // Failed renames: replaceFile of a file matching this fails as one that
    // no later try would make (another volume, say), and neither name changes.
    std::string failedRenameFrom;
    // Locked files, as on Windows a file another process has open without
    // sharing: opening, deleting or replacing one matching this (under
    // either name) fails, a replacement as one held. Its attributes and its directory stay
    // readable, and a tree removal is passed through.
    std::string lockedPath;
    // The power goes: once crashAfterRenames renames into a path matching
    // crashRenameTo have been made, the next one ends the process at once
    // (exit code kCrashExitCode), before it is made. -1: never.
    int crashAfterRenames = -1;
    std::string crashRenameTo;
};

constexpr int kCrashExitCode = 86;

// One fault each, for tables of cases.
inline FileFaults diskFull(std::int64_t after, const std::string& path = {}) {
    FileFaults faults;
    faults.diskFullAfter = after;
    faults.diskFullPath = path;
    return faults;
}
inline FileFaults shortWrites(const std::string& path) {
    FileFaults faults;
    faults.shortWritePath = path;
    return faults;
}
inline FileFaults failedRenames(const std::string& from) {
    FileFaults faults;
    faults.failedRenameFrom = from;
    return faults;
}
inline FileFaults crashAfterRenames(int renames, const std::string& to) {
    FileFaults faults;
    faults.crashAfterRenames = renames;
    faults.crashRenameTo = to;
    return faults;
}
inline FileFaults locked(const std::string& path) {
    FileFaults faults;
    faults.lockedPath = path;
    return faults;
}

// How many calls each fault has failed so far.
struct InjectedFaults {
    int diskFull = 0;
    int shortWrites = 0;
    int failedRenames = 0;
    int locked = 0;

    int all() const { return diskFull + shortWrites + failedRenames + locked; }
};

// Puts in the faulty table for its lifetime, then the native one again.
class FaultyFiles {
  public:
    explicit FaultyFiles(const FileFaults& faults);
    ~FaultyFiles();
    FaultyFiles(const FaultyFiles&) = delete;
    FaultyFiles& operator=(const FaultyFiles&) = delete;

    InjectedFaults injected() const;
};

}  // namespace launcher
