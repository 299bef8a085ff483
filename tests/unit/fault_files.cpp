/*
 * Wraps the native file-call table with functions that fail on demand, for tests of the install
 * path. FaultyFiles copies the wanted faults into one process-wide state under a mutex and
 * installs a table whose open, delete, replace, write and close entries consult that state before
 * calling the native entry. Opens record each file's path so that a later write, which receives
 * only the file, can be matched against path patterns; close drops that record. Each injected
 * failure bumps a counter that injected() reads back under the same lock.
 */
#include "fault_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/mutex.h"
#include "platform/file_calls.h"

namespace launcher {

namespace {

using platform::kNativeFileCalls;
using platform::OpenFile;

struct FaultState {
    Mutex mutex;
    FileFaults faults GUARDED_BY(mutex);
    InjectedFaults injectedSoFar GUARDED_BY(mutex);
    // Bytes the disk-full budget has taken so far.
    std::int64_t bytesOnDisk GUARDED_BY(mutex) = 0;
    // The path each file open through the table was opened by: writes are
    // matched by it.
    std::map<OpenFile, std::string> openPaths GUARDED_BY(mutex);
};

// Made on first use, so that a program may switch faults on before main
// whatever order its files' globals are made in.
FaultState& state() {
    static FaultState instance;
    return instance;
}

// Plain substring test: the pattern "tmp" matches "a/tmp/x". A null path never matches, so a write
// to a file not opened through this table escapes every path-based fault.
bool matches(const std::string& pattern, const char* path) {
    return !pattern.empty() && path != nullptr && std::strstr(path, pattern.c_str()) != nullptr;
}

// Counts a refusal when path is locked.
bool refusedAsLocked(const char* path) {
    FaultState& st = state();
    MutexLock guard(st.mutex);
    if (!matches(st.faults.lockedPath, path))
        return false;
    ++st.injectedSoFar.locked;
    return true;
}

// Only a real handle is recorded, so a failed open leaves no entry; a handle value seen before
// gets its new path.
OpenFile tracked(OpenFile file, const char* path) {
    if (file != platform::kNoFile) {
        FaultState& st = state();
        MutexLock guard(st.mutex);
        st.openPaths[file] = path;
    }
    return file;
}

// A locked path never reaches the native call, so no file is created.
OpenFile createNewFile(const char* path) {
    return refusedAsLocked(path) ? platform::kNoFile
                                 : tracked(kNativeFileCalls.createNewFile(path), path);
}

OpenFile openFileForAppend(const char* path) {
    return refusedAsLocked(path) ? platform::kNoFile
                                 : tracked(kNativeFileCalls.openFileForAppend(path), path);
}

OpenFile openFileForReading(const char* path) {
    return refusedAsLocked(path) ? platform::kNoFile
                                 : tracked(kNativeFileCalls.openFileForReading(path), path);
}

bool deleteFile(const char* path) {
    return !refusedAsLocked(path) && kNativeFileCalls.deleteFile(path);
}

// Why this thread's last replaceFile through the table failed.
thread_local platform::ReplaceFailure lastFailure{false, {}};

// Stores the reason for lastReplaceFailure and returns false, so a caller can return its result
// directly.
bool replaceFailed(bool held, const char* why) {
    lastFailure = {held, why};
    return false;
}

bool replaceFile(const char* from, const char* to) {
    {
        FaultState& st = state();
        MutexLock guard(st.mutex);
        // Checked first: a path matching both this and lockedPath counts only as a failed rename.
        if (matches(st.faults.failedRenameFrom, from)) {
            ++st.injectedSoFar.failedRenames;
            return replaceFailed(false, "a rename that cannot succeed (injected)");
        }
        // Countdown trace with crashAfterRenames = 2: the first matching rename leaves 1, the
        // second 0, and the third exits before renaming. A rename counted here may still fail
        // afterwards as locked or natively. The -1 test keeps "never" from counting down. _Exit
        // ends the process without running destructors or flushing streams.
        if (st.faults.crashAfterRenames >= 0 && matches(st.faults.crashRenameTo, to) &&
            st.faults.crashAfterRenames-- == 0)
            std::_Exit(kCrashExitCode);
    }
    // Runs outside the block above because refusedAsLocked locks st.mutex itself.
    if (refusedAsLocked(from) || refusedAsLocked(to))
        return replaceFailed(true, "held by another process (injected)");
    if (kNativeFileCalls.replaceFile(from, to))
        return true;
    // A native failure keeps the native reason for this thread.
    lastFailure = kNativeFileCalls.lastReplaceFailure();
    return false;
}

platform::ReplaceFailure lastReplaceFailure() {
    return lastFailure;
}

// Disk-full trace: diskFullAfter 10, bytesOnDisk 6, an 8-byte write leaves room 4, stores 4 and
// fails, making bytesOnDisk 10. The next write gets room 0, stores nothing and fails without a
// native call. A short write is halved before the budget applies, so the two faults combine.
bool writeToFile(OpenFile file, const void* data, std::size_t size) {
    std::size_t stored = size;
    bool fails = false;
    {
        FaultState& st = state();
        MutexLock guard(st.mutex);
        auto it = st.openPaths.find(file);
        const char* path = it == st.openPaths.end() ? nullptr : it->second.c_str();
        // An empty write is never counted as short.
        if (size > 0 && matches(st.faults.shortWritePath, path)) {
            stored = size / 2;
            fails = true;
            ++st.injectedSoFar.shortWrites;
        }
        if (st.faults.diskFullAfter >= 0 &&
            (st.faults.diskFullPath.empty() || matches(st.faults.diskFullPath, path))) {
            const auto room = static_cast<std::size_t>(
                std::max<std::int64_t>(0, st.faults.diskFullAfter - st.bytesOnDisk));
            if (stored > room) {
                stored = room;
                fails = true;
                ++st.injectedSoFar.diskFull;
            }
            // Counts only the bytes let through, and does so before the native write, whether or
            // not that write succeeds.
            st.bytesOnDisk += static_cast<std::int64_t>(stored);
        }
    }
    if (stored > 0 && !kNativeFileCalls.writeToFile(file, data, stored))
        return false;
    return !fails;
}

bool closeFile(OpenFile file) {
    {
        FaultState& st = state();
        MutexLock guard(st.mutex);
        // Dropped before closing, so a handle value reused later carries no stale path.
        st.openPaths.erase(file);
    }
    return kNativeFileCalls.closeFile(file);
}

platform::FileCalls faultyCalls() {
    // Starts from a copy of the native table, so every entry not replaced below passes straight
    // through.
    platform::FileCalls calls = kNativeFileCalls;
    calls.createNewFile = createNewFile;
    calls.openFileForAppend = openFileForAppend;
    calls.openFileForReading = openFileForReading;
    calls.deleteFile = deleteFile;
    calls.replaceFile = replaceFile;
    calls.lastReplaceFailure = lastReplaceFailure;
    calls.writeToFile = writeToFile;
    calls.closeFile = closeFile;
    return calls;
}

const platform::FileCalls& faultyTable() {
    // Built once, so the pointer handed to useFileCalls stays valid for the rest of the program.
    static const platform::FileCalls calls = faultyCalls();
    return calls;
}

}  // namespace

// State is reset before the table goes in, so the first faulty call already sees the new faults
// and zero counts.
FaultyFiles::FaultyFiles(const FileFaults& wanted) {
    {
        FaultState& st = state();
        MutexLock guard(st.mutex);
        st.faults = wanted;
        st.injectedSoFar = {};
        st.bytesOnDisk = 0;
        st.openPaths.clear();
    }
    platform::useFileCalls(&faultyTable());
}

FaultyFiles::~FaultyFiles() {
    // The table is taken out before the faults are cleared.
    platform::useFileCalls(nullptr);
    FaultState& st = state();
    MutexLock guard(st.mutex);
    st.faults = {};
    st.openPaths.clear();
}

InjectedFaults FaultyFiles::injected() const {
    FaultState& st = state();
    MutexLock guard(st.mutex);
    return st.injectedSoFar;
}

}  // namespace launcher
