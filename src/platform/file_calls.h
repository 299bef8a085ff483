// The install path's file calls as one table of function pointers: by
// default the calls of the same names in platform.h; a test may put in a
// table that wraps those to fail on purpose (disk full, locked files, ...).
// Thread-safe: the current table is one atomic pointer; it is switched only
// while no install runs, and a table outlives every call made through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace launcher::platform {

// Each member does what platform.h says of the call with its name.
struct FileCalls {
    bool (*pathExists)(const char* path);
    bool (*isDirectory)(const char* path);
    bool (*isSymbolicLink)(const char* path);
    bool (*listDirectory)(const char* path, std::vector<std::string>& names);
    std::int64_t (*regularFileSize)(const char* path);
    bool (*makePrivateDirectory)(const char* path);
    bool (*createDirectory)(const char* path);
    bool (*removeDirectory)(const char* path);
    bool (*removeTree)(const char* path);
    bool (*deleteFile)(const char* path);
    bool (*replaceFile)(const char* from, const char* to);
    ReplaceFailure (*lastReplaceFailure)();
    bool (*setFileAttributes)(const char* path, std::uint32_t attributes);
    OpenFile (*createNewFile)(const char* path);
    OpenFile (*openFileForAppend)(const char* path);
    OpenFile (*openFileForReading)(const char* path);
    std::int64_t (*readFromFile)(OpenFile file, void* buffer, std::size_t size);
    std::int64_t (*seekFile)(OpenFile file, std::int64_t offset, SeekOrigin origin);
    bool (*writeToFile)(OpenFile file, const void* data, std::size_t size);
    bool (*flushFile)(OpenFile file);
    bool (*setFileTimes)(OpenFile file, const std::uint64_t* creationTime,
                         const std::uint64_t* lastAccessTime, const std::uint64_t* lastWriteTime);
    bool (*closeFile)(OpenFile file);
};

// The operating system's own calls.
extern const FileCalls kNativeFileCalls;

// The table the install path calls through now.
const FileCalls& fileCalls();

// Makes calls the current table; null puts the native one back.
void useFileCalls(const FileCalls* calls);

}  // namespace launcher::platform
