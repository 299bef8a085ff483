// The launcher's only seam to the operating system. Each call maps onto one
// platform facility; platform/posix and platform/windows each implement all of
// them, and the build picks one. The install path reaches the file calls
// through the table of platform/file_calls.h, which a test may replace.
//
// Threads: claimSingleInstance, initialiseComponentRuntime,
// releaseComponentRuntime, writeToConsole and detachFromConsole belong to the
// main thread at start-up and shut-down. Every other call may run on several
// threads at once (worker, writer, install and fetch threads); each keeps no
// state of its own beyond what the operating system guards, and calls on one
// OpenFile or LibraryHandle are never made from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

// The program itself, which this layer's entry point (main, or WinMain) calls
// once the process is set up: returns 0 at once when another instance of this
// executable runs, otherwise serves until the process is ended from outside,
// returning 0 only when none of the endpoint's ports can be opened. Defined by
// the program, not by this layer.
int launcherMain(int argc, char** argv);

}  // namespace launcher

namespace launcher::platform {

// The file in the install directory whose lock says that a launcher runs
// there; the uninstallers remove it.
inline constexpr char kInstanceLockFile[] = "launcher.lock";

enum class InstanceClaim {
    Claimed,        // this process runs for the install, until it ends
    HeldByAnother,  // another launcher runs for it
    Unavailable,    // no lock could be taken (why says so): nothing is known
};

// Marks the install in directory as served by this process, as one atomic
// test-and-set that lasts for the life of the process and ends with it however
// it ends: a lock on kInstanceLockFile in directory, made for the running user
// alone (POSIX: mode 0600, an exclusive flock; Windows: the user's access
// only, opened without sharing) and never through a link. On Windows the
// executable's shared word is taken first, as before. Whatever the process's
// environment, every launcher started from that directory finds the same lock.
// Unavailable, with the system's words in why, when the file cannot be made
// or locked for another reason than another launcher (a read-only directory,
// something else at its name).
// perExecutable false skips the executable's word: a launcher the starter runs
// from the same file takes only the lock in the directory it is given.
InstanceClaim claimSingleInstance(const std::string& directory, std::string& why,
                                  bool perExecutable = true);

// Per-thread component runtime set-up for the main thread (no-op on POSIX).
void initialiseComponentRuntime();
void releaseComponentRuntime();

// Full path of the running executable; empty when it cannot be found.
std::string executablePath();

// The separator between directory and file names in native paths.
char pathSeparator();

void sleepMilliseconds(unsigned milliseconds);

// The four 16-bit numbers of a file's version stamp, most significant first.
// False when the file has none or it cannot be read.
bool readFileVersion(const char* path, std::uint16_t parts[4]);

// Anything (file, directory, ...) exists at path.
bool pathExists(const char* path);

// The system's directory for temporary files, ending in a separator; empty
// when it cannot be found.
std::string temporaryDirectory();

// Removes a file; false when it could not be removed. A symbolic link at path
// is removed itself, never what it points to.
bool deleteFile(const char* path);

// A text that names the running user and fits in a file name: on POSIX the
// numeric user id, on Windows the user's SID in its text form.
std::string currentUserTag();

// Makes path a directory that only the running user can use. When nothing is
// at path, creates it (one level; its parent must exist) with access for its
// owner alone. True only when path then is a real directory (neither a
// symbolic link nor another reparse point), owned by the running user, that
// no one else may list, enter or change (POSIX: no group or other bits).
// Never changes what was there already: a directory that fails the test
// stays as it is and the result is false.
bool makePrivateDirectory(const char* path);

// Dynamic libraries. A handle is the platform's own (HMODULE, dlopen's).
using LibraryHandle = void*;
// The file name extension of a loadable library, with its dot.
const char* libraryExtension();
// Null when the library cannot be loaded (missing, not loadable, a missing
// dependency, or its initialisation failed).
LibraryHandle openLibrary(const char* path);
// Why the last openLibrary on this thread failed, in the system's words (POSIX:
// dlerror's text; Windows: the error code and its message). Call it right
// after the failure, before anything else on the thread could change it.
std::string libraryLoadError();
void* findLibrarySymbol(LibraryHandle library, const char* name);
void closeLibrary(LibraryHandle library);

// A windowless background process prints nothing: standard output and error
// go nowhere, and a peer that vanishes mid-write must not end the process.
void detachFromConsole();

// Writes text to standard output (or error) before detachFromConsole: on
// Windows, where a windowless program has no console of its own, to the
// console of the command prompt that started it, if any.
void writeToConsole(const std::string& text, bool toError);

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using OpenFile = std::intptr_t;
// What the calls that open a file give when they fail (-1 is also
// INVALID_HANDLE_VALUE).
constexpr OpenFile kNoFile = -1;

// Creates a file at path and opens it for writing. Fails when anything at all
// is at path already, a symbolic link or other reparse point included, so it
// never writes through a link and never takes over a file someone else made.
// The file gets the default permissions of new files (POSIX: 0666 less the
// umask).
OpenFile createNewFile(const char* path);

// Opens the existing regular file at path for writing at its end. Fails when
// path is a symbolic link or other reparse point, or anything but a regular
// file.
OpenFile openFileForAppend(const char* path);

// Opens the file at path for writing at its end, creating it when nothing is
// there, with access for the running user alone (POSIX: mode 0600). Fails
// when path is a symbolic link or other reparse point, or anything but a
// regular file, or (POSIX) a file of another user. Every write lands at the
// file's end, even when another process appends to it too.
OpenFile openLogFile(const char* path);

// Opens the existing regular file at path for reading from its start. Fails
// when path is a symbolic link or other reparse point (it is not followed),
// or anything but a regular file. Others may still read the file, rename it
// (move it aside) or delete it while it is open, and this handle goes on
// reading what it opened; on Windows a rename onto its name is still refused
// until it is closed.
OpenFile openFileForReading(const char* path);

// Size in bytes of the regular file at path itself; -1 when nothing is there
// or it is anything else (a symbolic link or other reparse point is not
// followed).
std::int64_t regularFileSize(const char* path);

// Creates a file at path holding data that only the running user may read:
// POSIX mode 0600; on Windows access for the user alone, and the bytes on
// disk encrypted for the user (DPAPI), so a copy of the file taken elsewhere
// is of no use. Fails, like createNewFile, when anything is at path already.
bool writeSecretFile(const char* path, const std::string& data);

// Reads a file that writeSecretFile made. Fails when path is a symbolic link
// or other reparse point or not a regular file, when (POSIX) the file belongs
// to another user or others may read or change it, and (Windows) when it was
// not encrypted by this user.
bool readSecretFile(const char* path, std::string& data);

// Memory for one large buffer that is filled once, front to back (the block
// an archive unpacks into). Where the system offers them it is backed by huge
// pages: filling it then takes one page fault per 2 MiB, not one per 4 KiB.
// Released with std::free; null when there is no memory.
void* allocateLargeBuffer(std::size_t size);

// Writes all size bytes at the file's position (its end, for a file opened by
// openFileForAppend); false when not all of them could be written, and then
// any number of them, from none to all but one, may be in the file.
bool writeToFile(OpenFile file, const void* data, std::size_t size);

// Reads up to size bytes at the file's position into buffer and moves the
// position past them. The count read, fewer than size only at the end of
// the file; 0 there; -1 on failure.
std::int64_t readFromFile(OpenFile file, void* buffer, std::size_t size);

// Where seekFile counts from.
enum class SeekOrigin { Start, Current, End };

// Moves the file's position to offset bytes from origin and returns the new
// position; -1 (the position unchanged) when it would fall before the start,
// or the file cannot be positioned.
std::int64_t seekFile(OpenFile file, std::int64_t offset, SeekOrigin origin);

// Waits until what was written to the file is on the disk, so that a rename
// after it cannot leave an empty file behind a power loss; false on failure.
bool flushFile(OpenFile file);

// Closes a file from the calls above; false when closing failed (what was
// written may be lost).
bool closeFile(OpenFile file);

// Gives the file at from the name to, in one step, replacing whatever file is
// at to, a read-only one too. Both names lie on the same volume. Nobody ever
// finds to missing or half-written, and whoever has the old file open or
// mapped (a loaded library) keeps its content unchanged. False when it cannot
// be done (on Windows, for instance, while to is loaded as a library); then
// nothing at either name has changed.
bool replaceFile(const char* from, const char* to);

// Why the last replaceFile on this thread failed. Call it right after the
// failure, before anything else on the thread could change it.
struct ReplaceFailure {
    // Another process holds one of the files (Windows: a sharing or access
    // violation, as while to is loaded as a library; POSIX: busy), so a later
    // try may succeed. Otherwise no later try will: no such folder, a file
    // where a folder must be, another volume, a name too long, ...
    bool held;
    std::string why;  // the system's code and words
};
ReplaceFailure lastReplaceFailure();

// Creates one directory level with default permissions; its parent must
// exist. False when it was not made, typically because it exists already.
bool createDirectory(const char* path);

// Removes the empty directory at path. False when it is not empty, is no
// directory, or cannot be removed; then it stays as it was.
bool removeDirectory(const char* path);

// Sets the times of an open file. Times count 100-nanosecond units since
// 1601-01-01 UTC; a null time is left as it is. Systems that keep no creation
// time ignore it.
bool setFileTimes(OpenFile file, const std::uint64_t* creationTime,
                  const std::uint64_t* lastAccessTime, const std::uint64_t* lastWriteTime);

// Windows file attribute word; the one bit every system can honour.
constexpr std::uint32_t kFileAttributeReadOnly = 0x1;

// Applies a file attribute word to path. Where files have no such word, the
// read-only bit takes away every write permission, its absence gives the
// owner write permission back, and the other bits have no effect.
bool setFileAttributes(const char* path, std::uint32_t attributes);

// True when path is a directory (a link to one is not).
bool isDirectory(const char* path);

// The names of what the directory at path holds, without "." and "..", in no
// particular order. False when it cannot be read (missing, not a directory).
bool listDirectory(const char* path, std::vector<std::string>& names);

// Removes path and, when it is a directory, everything below it, never
// following a link (a link is removed itself). True when nothing is at path
// afterwards.
bool removeTree(const char* path);

// True when path itself (not what it points to) is a symbolic link or, on
// Windows, another reparse point. False when it is anything else or missing.
bool isSymbolicLink(const char* path);

// A process this one started; 0 for none.
using ChildProcess = std::intptr_t;

// Starts the executable at path with these arguments (argv[0] is path), its
// standard streams and environment inherited, nothing else: no handle or
// descriptor of this process passes to it. 0, with the system's words in why,
// when it cannot start.
ChildProcess startChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                               std::string& why);

// Waits up to milliseconds for child to end. True when it has ended; exitCode
// then holds its exit code (POSIX: 128 + the signal that ended it) and child
// is released. False while it still runs.
bool waitForChildProcess(ChildProcess child, unsigned milliseconds, int& exitCode);

// Ends child at once and waits for it; child is released.
void endChildProcess(ChildProcess child);

// Lets the user run the file at path (POSIX: mode 0700; Windows: nothing).
bool makeExecutable(const char* path);

// A connected TCP socket: a descriptor on POSIX, a SOCKET on Windows.
using Socket = std::intptr_t;

// True when the far end of the accepted loopback TCP connection `socket` is a
// socket owned by the user this process runs as (POSIX: the socket's owning
// uid equals the effective uid; Windows: the owning process's user SID equals
// this process's). False when it belongs to anybody else, and when its owner
// cannot be found: a peer that cannot be checked is refused. Reads nothing from
// the connection and does not change it.
bool peerIsSameUser(Socket socket);

// True when this machine has the IPv6 loopback address: a TCP socket can be
// bound to [::1] (false where IPv6 is turned off or missing).
bool ipv6LoopbackAvailable();

}  // namespace launcher::platform
