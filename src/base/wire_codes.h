// Every number a page reads in a LOAD answer or event, in one table: the
// subsystems that find an outcome name it here, and nothing else turns an
// outcome into a number. docs/protocol.md says what each means to a page.
#pragma once

namespace launcher {

// "result" of LOAD's answer, and of each of its events (always 2).
enum class LoadResult : int {
    Loaded = 0,
    NoModuleName = 1,
    // An install runs (started now because nothing is on disk, or joined);
    // the page gets its events. Every install event has this result too.
    Installing = 2,
    // The library on disk is another version: an install starts.
    OtherVersion = 3,
    // The library on disk has the manifest's version but not its bytes: an
    // install starts.
    DigestMismatch = 4,
    // The library is the manifest's but would not load; "error" says why.
    LoadFailed = 5,
    // A name the launcher refuses, or one the manifest lacks.
    NotInManifest = 6,
};

// "error" beside result 5.
enum class LoadError : int {
    None = 0,
    LibraryNotLoadable = 1,
    NoRegisterHandler = 2,
    RegisterHandlerRefused = 3,
};

// "error" of an install's completion event (result 2, no "size").
enum class InstallError : int {
    None = 0,
    NoTemporaryDirectory = 1,
    TemporaryPathTooLong = 2,
    DownloadFailed = 3,
    ArchiveDigestMismatch = 4,
    // Unpacking or placing the files failed; nothing in the modules directory
    // changed.
    ExtractionFailed = 5,
    // The archive's library is not the manifest's; this manifest record is
    // not downloaded again.
    WrongLibrary = 6,
};

template <typename Code>
constexpr int wireCode(Code code) {
    return static_cast<int>(code);
}

}  // namespace launcher
