/*
 * Implements the platform layer for POSIX systems, reading the executable's path from
 * /proc/self/exe. Files are plain descriptors carried in OpenFile, and most open calls share one
 * pattern: open with O_NOFOLLOW and O_CLOEXEC, often with O_NONBLOCK, then fstat the descriptor
 * itself to check its kind, owner and mode, so the test applies to exactly what was opened and not
 * to a second look-up of the name. File versions come from the JSON in an ELF packaging note. The
 * only state kept between calls is the descriptor that holds the single-instance lock and the
 * per-thread error that lastReplaceFailure reports.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <json/json.h>

#include "base/secret_text.h"
#include "platform/platform.h"

namespace launcher::platform {

// The perExecutable parameter is unnamed because this implementation has no per-executable word:
// only the lock in the directory is taken.
InstanceClaim claimSingleInstance(const std::string& directory, std::string& why, bool) {
    // An exclusive advisory lock, held until the process ends and released by
    // the kernel however it ends; the test and the set are one step. The file
    // is this user's alone, so another user cannot take it first.
    static int lockFd = -1;
    // Once claimed, a later call returns Claimed at once, whatever directory it names.
    if (lockFd >= 0)
        return InstanceClaim::Claimed;
    std::string path = directory + "/" + kInstanceLockFile;
    // Non-blocking, so a FIFO planted there cannot hold the open.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return InstanceClaim::Unavailable;
    }
    struct stat status;
    // O_CREAT may have found a file that was there already, so it must be a regular file owned by
    // this user; anything else could be held or swapped by someone else.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(fd);
        why = path + " is not a file of this user's";
        return InstanceClaim::Unavailable;
    }
    // An existing file of this user's with any group or other bits is narrowed to 0600; the lock
    // is attempted whether or not fchmod succeeds.
    if ((status.st_mode & 077) != 0)
        fchmod(fd, 0600);
    // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK at once instead of waiting; that one
    // error means another launcher, and every other error means the lock cannot be taken at all.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        if (error == EWOULDBLOCK)
            return InstanceClaim::HeldByAnother;
        why = path + ": " + std::strerror(error);
        return InstanceClaim::Unavailable;
    }
    // The descriptor stays open until the process ends, since closing it would drop the lock;
    // O_CLOEXEC keeps it out of spawned children.
    lockFd = fd;
    return InstanceClaim::Claimed;
}

void initialiseComponentRuntime() {}
void releaseComponentRuntime() {}

std::string executablePath() {
    std::vector<char> buffer(1024);
    for (;;) {
        // readlink neither terminates nor reports truncation, so a result that fills the whole
        // buffer may be cut short; the buffer then doubles (1024, 2048, ...) until the result fits
        // with room to spare.
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

char pathSeparator() {
    return '/';
}

void sleepMilliseconds(unsigned milliseconds) {
    // Example: 2500 ms gives 2 seconds and 500000000 nanoseconds.
    timespec delay{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time still left back into delay, so an interrupted sleep resumes for
    // only the remainder.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

namespace {

// The ELF packaging-metadata note (owner "FDO") carries a JSON object whose
// "version" member plays the part of a file version resource.
constexpr std::uint32_t kPackagingMetadataNote = 0xcafe1a7e;
// Note sections larger than this are skipped, which bounds how much of a file is read.
constexpr std::size_t kMaxNoteSection = 64 * 1024;

template <typename T>
bool readAt(std::ifstream& file, std::uint64_t offset, T* out, std::size_t count = 1) {
    // A failed seek or short read leaves the stream failed, so every later readAt on it fails too;
    // the callers stop at the first false.
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(sizeof(T) * count));
    return static_cast<bool>(file);
}

template <typename Ehdr, typename Shdr>
bool findPackageNote(std::ifstream& file, std::string& json) {
    Ehdr header;
    if (!readAt(file, 0, &header))
        return false;
    // The header entry size must match the struct for the file's class, and no more than 4096
    // section headers are read, which bounds the allocation.
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shnum > 4096)
        return false;
    std::vector<Shdr> sections(header.e_shnum);
    if (!readAt(file, header.e_shoff, sections.data(), sections.size()))
        return false;
    for (const Shdr& section : sections) {
        if (section.sh_type != SHT_NOTE || section.sh_size > kMaxNoteSection)
            continue;
        std::vector<unsigned char> data(section.sh_size);
        if (!readAt(file, section.sh_offset, data.data(), data.size()))
            return false;
        std::size_t at = 0;
        // Each note is a 12-byte header (name size, descriptor size, type), then the name and the
        // descriptor, each padded to a multiple of 4 bytes.
        while (at + 12 <= data.size()) {
            std::uint32_t nameSize, descSize, type;
            std::memcpy(&nameSize, &data[at], 4);
            std::memcpy(&descSize, &data[at + 4], 4);
            std::memcpy(&type, &data[at + 8], 4);
            std::size_t name = at + 12;
            // Example: at 0, nameSize 4 and descSize 30 give desc 16 and next 48.
            std::size_t desc = name + ((nameSize + 3u) & ~3u);
            std::size_t next = desc + ((descSize + 3u) & ~3u);
            // Stops at a note that would run past the section, or whose sizes are so large that
            // the sum wraps around.
            if (desc > data.size() || desc + descSize > data.size() || next < desc)
                break;
            // A nameSize of 4 covers the three letters and their terminating zero.
            if (type == kPackagingMetadataNote && nameSize == 4 &&
                std::memcmp(&data[name], "FDO", 4) == 0) {
                const char* text = reinterpret_cast<const char*>(&data[desc]);
                // strnlen stops at the first zero or at descSize, so an unterminated text is never
                // read past its note.
                json.assign(text, strnlen(text, descSize));
                return true;
            }
            at = next;
        }
    }
    return false;
}

// "1.2.3.4" -> {1,2,3,4}; fewer numbers leave the rest 0, as a Windows
// version resource would. Anything else is malformed.
bool parseVersion(const std::string& text, std::uint16_t parts[4]) {
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < 4; ++i)
        parts[i] = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        // Each part needs at least one digit and must be at most 65535; a leading '+' is refused.
        if (ec != std::errc() || next == p || value > 0xFFFF || *p == '+')
            return false;
        parts[i] = static_cast<std::uint16_t>(value);
        p = next;
        if (p == end)
            return true;
        // After the fourth number nothing may follow: "1.2" gives {1,2,0,0}, while "1.2." and
        // "1.2.3.4.5" are malformed.
        if (*p != '.' || i == 3)
            return false;
        ++p;
    }
    return false;
}

}  // namespace

bool readFileVersion(const char* path, std::uint16_t parts[4]) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    unsigned char ident[EI_NIDENT];
    // Only the identification bytes are read first; their class byte picks the 32- or 64-bit
    // layout, and a file of any other class has no version.
    if (!readAt(file, 0, ident, EI_NIDENT) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return false;
    std::string json;
    bool found = ident[EI_CLASS] == ELFCLASS64 ? findPackageNote<Elf64_Ehdr, Elf64_Shdr>(file, json)
                 : ident[EI_CLASS] == ELFCLASS32
                     ? findPackageNote<Elf32_Ehdr, Elf32_Shdr>(file, json)
                     : false;
    if (!found)
        return false;
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::istringstream stream(json);
    try {
        // A note that holds no JSON object, or whose "version" is not a string, gives false, and
        // so does any exception from the parser.
        if (!Json::parseFromStream(builder, stream, &root, nullptr) || !root.isObject())
            return false;
        const Json::Value& version = root["version"];
        return version.isString() && parseVersion(version.asString(), parts);
    } catch (const std::exception&) {
        return false;
    }
}

bool pathExists(const char* path) {
    struct stat info;
    // stat follows links, so a link that points at nothing counts as missing.
    return path != nullptr && stat(path, &info) == 0;
}

std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Example: TMPDIR=/var/tmp gives "/var/tmp/", and no TMPDIR
    // gives "/tmp/".
    std::string text = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
    if (text.back() != '/')
        text += '/';
    return text;
}

bool deleteFile(const char* path) {
    // unlink removes a symbolic link itself and never its target.
    return unlink(path) == 0;
}

std::string currentUserTag() {
    // The effective uid, the same id the ownership checks in this file compare with.
    return std::to_string(geteuid());
}

bool makePrivateDirectory(const char* path) {
    // mkdir's result is not looked at: an existing directory is tested exactly like a new one, and
    // the umask can only narrow 0700.
    mkdir(path, 0700);
    // Tested on what was opened, not on a second look-up of the name.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    // All group and other bits must be clear, so a directory that was made earlier with wider
    // access fails the test and keeps its mode.
    bool ok = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
              (status.st_mode & 077) == 0;
    close(fd);
    return ok;
}

const char* libraryExtension() {
    return ".so";
}

LibraryHandle openLibrary(const char* path) {
    // RTLD_NOW resolves every symbol during the load, so a missing one fails here rather than at
    // its first call; RTLD_LOCAL keeps the library's symbols from resolving those of libraries
    // loaded later.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

std::string libraryLoadError() {
    // dlerror gives the thread's last error and clears it, so a second call returns an empty text.
    const char* error = dlerror();
    return error != nullptr ? error : "";
}

void* findLibrarySymbol(LibraryHandle library, const char* name) {
    return library == nullptr ? nullptr : dlsym(library, name);
}

void closeLibrary(LibraryHandle library) {
    if (library != nullptr)
        dlclose(library);
}

void detachFromConsole() {
    // dup2 clears close-on-exec on the copies, so children started later inherit /dev/null as
    // their output; when descriptors 1 and 2 were closed, devNull may itself be one of them, and
    // then it must stay open.
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        if (devNull > STDERR_FILENO)
            close(devNull);
    }
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
}

void writeToConsole(const std::string& text, bool toError) {
    std::FILE* stream = toError ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), stream);
    // Flushed at once, so the text is out before detachFromConsole redirects the stream.
    std::fflush(stream);
}

bool createDirectory(const char* path) {
    // 0777 less the umask gives the default permissions of new directories.
    return mkdir(path, 0777) == 0;
}

bool removeDirectory(const char* path) {
    return rmdir(path) == 0;
}

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 11644473600LL;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;

timespec fromFileTime(std::uint64_t fileTime) {
    // The top bit is masked off so the count fits a signed integer. Example: 116444736000000000
    // units is 11644473600 seconds, which gives tv_sec 0, the Unix epoch.
    auto units = static_cast<std::int64_t>(fileTime & 0x7FFFFFFFFFFFFFFFULL);
    timespec time{};
    time.tv_sec = static_cast<time_t>(units / kFileTimeUnitsPerSecond - kFileTimeEpochOffset);
    time.tv_nsec = static_cast<long>(units % kFileTimeUnitsPerSecond) * 100;
    return time;
}

}  // namespace

OpenFile createNewFile(const char* path) {
    // O_EXCL with O_NOFOLLOW fails on anything at path, a dangling link included.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

namespace {

// Opens the existing file at path itself (a link is not followed) and keeps
// it only when it is a regular file. Non-blocking, so a FIFO planted there
// cannot hold the open.
OpenFile openExistingRegularFile(const char* path, int access) {
    // Without O_CREAT this only finds what is there; on a regular file O_NONBLOCK has no effect on
    // later reads and writes.
    int fd = open(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return kNoFile;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return kNoFile;
    }
    return fd;
}

}  // namespace

OpenFile openFileForAppend(const char* path) {
    return openExistingRegularFile(path, O_WRONLY | O_APPEND);
}

OpenFile openLogFile(const char* path) {
    // Non-blocking, so a FIFO planted there cannot hold the open.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return kNoFile;
    struct stat status;
    // O_CREAT finds an existing file as readily as it makes one, so its kind and owner are
    // checked; an existing file of this user's keeps whatever mode it has.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(fd);
        return kNoFile;
    }
    return fd;
}

OpenFile openFileForReading(const char* path) {
    return openExistingRegularFile(path, O_RDONLY);
}

std::int64_t regularFileSize(const char* path) {
    struct stat status;
    if (lstat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return static_cast<std::int64_t>(status.st_size);
}

bool writeSecretFile(const char* path, const std::string& data) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The umask may take bits away but never add any: 0600 is what it gets.
    bool ok = writeToFile(fd, data.data(), data.size()) && fsync(fd) == 0;
    // close is checked as well, since an error there can mean the data never reached the file; a
    // file whose writing failed remains at path.
    return close(fd) == 0 && ok;
}

bool readSecretFile(const char* path, std::string& data) {
    // wipeText is applied to data before anything is read, and again on every failure below.
    wipeText(data);
    // Non-blocking, so a FIFO planted there cannot hold the open.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    // The file must belong to this user, be open to no one else, and be smaller than 1 MiB (1 <<
    // 20 bytes).
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
              (status.st_mode & 077) == 0 && status.st_size < (1 << 20);
    // Read straight into a text of the file's size: no buffer on the way and
    // no growing, either of which would leave a copy of the key behind.
    if (ok)
        data.assign(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    // A zero-length read before size bytes have arrived means the file shrank after it was
    // measured, which fails the read.
    while (ok && got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            got += static_cast<std::size_t>(n);
    }
    // A file that grew meanwhile is not the one measured.
    char more;
    ok = ok && read(fd, &more, 1) == 0;
    close(fd);
    if (!ok)
        wipeText(data);
    return ok;
}

void* allocateLargeBuffer(std::size_t size) {
    // Aligned to a huge page, so that the advice covers the buffer from its
    // first byte.
    constexpr std::size_t kHugePage = 2 * 1024 * 1024;
    void* buffer = nullptr;
    // Fails when the aligned block cannot be had; the block is released with std::free, as the
    // header requires.
    if (posix_memalign(&buffer, kHugePage, size) != 0)
        return nullptr;
#ifdef MADV_HUGEPAGE
    // Only advice: where huge pages are off it changes nothing.
    madvise(buffer, size, MADV_HUGEPAGE);
#endif
    return buffer;
}

bool writeToFile(OpenFile file, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    // A short write continues from where it stopped; a zero count counts as a failure, so the loop
    // cannot spin.
    while (size > 0) {
        ssize_t written = write(static_cast<int>(file), bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::int64_t readFromFile(OpenFile file, void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    // A read may stop short of the end (a signal); only 0 means the end.
    while (got < size) {
        ssize_t n = read(static_cast<int>(file), bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        // An error after some bytes were read discards that count and reports -1.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

std::int64_t seekFile(OpenFile file, std::int64_t offset, SeekOrigin origin) {
    int whence = origin == SeekOrigin::Start ? SEEK_SET
                 : origin == SeekOrigin::End ? SEEK_END
                                             : SEEK_CUR;
    // lseek refuses a position before the start with EINVAL and leaves the position as it was,
    // which gives the -1 the header promises.
    off_t position = lseek(static_cast<int>(file), static_cast<off_t>(offset), whence);
    return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

bool flushFile(OpenFile file) {
    return fsync(static_cast<int>(file)) == 0;
}

bool closeFile(OpenFile file) {
    return close(static_cast<int>(file)) == 0;
}

namespace {

thread_local int lastReplaceError = 0;

}  // namespace

bool replaceFile(const char* from, const char* to) {
    // rename replaces the target in one step when both names are on one filesystem.
    if (rename(from, to) == 0)
        return true;
    // errno is saved at once, before any later call on this thread can change it.
    lastReplaceError = errno;
    return false;
}

ReplaceFailure lastReplaceFailure() {
    const int code = lastReplaceError;
    // Only EBUSY and ETXTBSY count as held, where a later try may succeed; every other code is
    // final.
    return {code == EBUSY || code == ETXTBSY,
            "error " + std::to_string(code) + ": " + std::strerror(code)};
}

bool setFileTimes(OpenFile file, const std::uint64_t* /*creationTime*/,
                  const std::uint64_t* lastAccessTime, const std::uint64_t* lastWriteTime) {
    // UTIME_OMIT leaves a time unchanged, as a null pointer asks; POSIX has no creation time to
    // set.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (lastAccessTime != nullptr)
        times[0] = fromFileTime(*lastAccessTime);
    if (lastWriteTime != nullptr)
        times[1] = fromFileTime(*lastWriteTime);
    return futimens(static_cast<int>(file), times) == 0;
}

bool setFileAttributes(const char* path, std::uint32_t attributes) {
    struct stat status;
    // stat and chmod both follow a symbolic link, so the mode of its target is what changes.
    if (stat(path, &status) != 0)
        return false;
    // Only the permission bits are kept. Read-only clears all three write bits (0644 becomes
    // 0444); otherwise only the owner's write bit comes back (0444 becomes 0644).
    mode_t mode = status.st_mode & 07777;
    mode = (attributes & kFileAttributeReadOnly) != 0 ? mode & ~static_cast<mode_t>(0222)
                                                      : mode | S_IWUSR;
    return chmod(path, mode) == 0;
}

bool isDirectory(const char* path) {
    struct stat status;
    // lstat looks at path itself, so a link to a directory is not one.
    return lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool listDirectory(const char* path, std::vector<std::string>& names) {
    DIR* directory = opendir(path);
    if (directory == nullptr)
        return false;
    // names is cleared only after the directory opened, so a failure leaves it as it was.
    names.clear();
    while (const dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    closedir(directory);
    return true;
}

bool removeTree(const char* path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    // The error_code form of remove_all does not throw; the result also requires that nothing is
    // found at path afterwards.
    return !error && !pathExists(path);
}

bool isSymbolicLink(const char* path) {
    struct stat status;
    // lstat reports the link itself rather than its target.
    return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace launcher::platform
