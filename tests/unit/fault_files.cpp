#include "fault_files.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/mutex.h"
#include "platform/file_calls.h"

namespace launcher {

namespace {

using platform::kNativeFileCalls;
using platform::OpenFile;

Mutex faultsMutex;
FileFaults faults GUARDED_BY(faultsMutex);
InjectedFaults injectedSoFar GUARDED_BY(faultsMutex);
// Bytes the disk-full budget has taken so far.
std::int64_t bytesOnDisk GUARDED_BY(faultsMutex) = 0;
// The path each file open through the table was opened by: writes are
// matched by it.
std::map<OpenFile, std::string> openPaths GUARDED_BY(faultsMutex);

bool matches(const std::string& pattern, const char* path) {
    return !pattern.empty() && path != nullptr && std::strstr(path, pattern.c_str()) != nullptr;
}

// Counts a refusal when path is locked.
bool refusedAsLocked(const char* path) EXCLUDES(faultsMutex) {
    MutexLock guard(faultsMutex);
    if (!matches(faults.lockedPath, path))
        return false;
    ++injectedSoFar.locked;
    return true;
}

OpenFile tracked(OpenFile file, const char* path) EXCLUDES(faultsMutex) {
    if (file != platform::kNoFile) {
        MutexLock guard(faultsMutex);
        openPaths[file] = path;
    }
    return file;
}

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

bool replaceFile(const char* from, const char* to) {
    {
        MutexLock guard(faultsMutex);
        if (matches(faults.failedRenameFrom, from)) {
            ++injectedSoFar.failedRenames;
            return false;
        }
    }
    return !refusedAsLocked(from) && !refusedAsLocked(to) && kNativeFileCalls.replaceFile(from, to);
}

bool writeToFile(OpenFile file, const void* data, std::size_t size) {
    std::size_t stored = size;
    bool fails = false;
    {
        MutexLock guard(faultsMutex);
        auto it = openPaths.find(file);
        const char* path = it == openPaths.end() ? nullptr : it->second.c_str();
        if (size > 0 && matches(faults.shortWritePath, path)) {
            stored = size / 2;
            fails = true;
            ++injectedSoFar.shortWrites;
        }
        if (faults.diskFullAfter >= 0 &&
            (faults.diskFullPath.empty() || matches(faults.diskFullPath, path))) {
            const auto room = static_cast<std::size_t>(
                std::max<std::int64_t>(0, faults.diskFullAfter - bytesOnDisk));
            if (stored > room) {
                stored = room;
                fails = true;
                ++injectedSoFar.diskFull;
            }
            bytesOnDisk += static_cast<std::int64_t>(stored);
        }
    }
    if (stored > 0 && !kNativeFileCalls.writeToFile(file, data, stored))
        return false;
    return !fails;
}

bool closeFile(OpenFile file) {
    {
        MutexLock guard(faultsMutex);
        openPaths.erase(file);
    }
    return kNativeFileCalls.closeFile(file);
}

platform::FileCalls faultyCalls() {
    platform::FileCalls calls = kNativeFileCalls;
    calls.createNewFile = createNewFile;
    calls.openFileForAppend = openFileForAppend;
    calls.openFileForReading = openFileForReading;
    calls.deleteFile = deleteFile;
    calls.replaceFile = replaceFile;
    calls.writeToFile = writeToFile;
    calls.closeFile = closeFile;
    return calls;
}

const platform::FileCalls kFaultyCalls = faultyCalls();

}  // namespace

FaultyFiles::FaultyFiles(const FileFaults& wanted) {
    {
        MutexLock guard(faultsMutex);
        faults = wanted;
        injectedSoFar = {};
        bytesOnDisk = 0;
        openPaths.clear();
    }
    platform::useFileCalls(&kFaultyCalls);
}

FaultyFiles::~FaultyFiles() {
    platform::useFileCalls(nullptr);
    MutexLock guard(faultsMutex);
    faults = {};
    openPaths.clear();
}

InjectedFaults FaultyFiles::injected() const {
    MutexLock guard(faultsMutex);
    return injectedSoFar;
}

}  // namespace launcher
