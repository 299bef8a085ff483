#include "platform/file_calls.h"

#include <atomic>

namespace launcher::platform {

const FileCalls kNativeFileCalls = {
    .pathExists = pathExists,
    .isDirectory = isDirectory,
    .isSymbolicLink = isSymbolicLink,
    .listDirectory = listDirectory,
    .regularFileSize = regularFileSize,
    .makePrivateDirectory = makePrivateDirectory,
    .createDirectory = createDirectory,
    .removeDirectory = removeDirectory,
    .removeTree = removeTree,
    .deleteFile = deleteFile,
    .replaceFile = replaceFile,
    .lastReplaceFailure = lastReplaceFailure,
    .setFileAttributes = setFileAttributes,
    .createNewFile = createNewFile,
    .openFileForAppend = openFileForAppend,
    .openFileForReading = openFileForReading,
    .readFromFile = readFromFile,
    .seekFile = seekFile,
    .writeToFile = writeToFile,
    .flushFile = flushFile,
    .setFileTimes = setFileTimes,
    .closeFile = closeFile,
};

namespace {

constinit std::atomic<const FileCalls*> current{&kNativeFileCalls};

}  // namespace

const FileCalls& fileCalls() {
    return *current.load(std::memory_order_acquire);
}

void useFileCalls(const FileCalls* calls) {
    current.store(calls != nullptr ? calls : &kNativeFileCalls, std::memory_order_release);
}

}  // namespace launcher::platform
