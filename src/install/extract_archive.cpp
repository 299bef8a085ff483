#include "install/extract_archive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "7z.h"
#include "7zCrc.h"

#include "install/entry_name.h"
#include "platform/file_calls.h"
#include "platform/platform.h"

namespace launcher {

namespace {

constexpr std::size_t kLookAheadBufferSize = 0x40000;
constexpr UInt32 kNoBlock = 0xFFFFFFFF;
// Bit 15 flags a POSIX mode in the upper half; none of that reaches the file.
constexpr UInt32 kAttributeMask = 0x7FFF;
// Random names collide only by a fluke; a few tries beat any fluke, and a
// lasting failure (no room, no permission) ends the entry.
constexpr int kTemporaryNameAttempts = 4;

// A block is decoded whole into one buffer, which may be hundreds of MiB.
constexpr size_t kLargeBufferSize = 4 * 1024 * 1024;

void* allocate(ISzAllocPtr, size_t size) {
    if (size == 0)
        return nullptr;
    return size >= kLargeBufferSize ? platform::allocateLargeBuffer(size) : std::malloc(size);
}
void release(ISzAllocPtr, void* address) {
    std::free(address);
}
const ISzAlloc kAllocator = {allocate, release};

// The table is process-wide and installs may extract concurrently.
void initialiseCrcTable() {
    static std::once_flag once;
    std::call_once(once, [] { CrcGenerateTable(); });
}

std::uint64_t fileTime(const CNtfsFileTime& time) {
    return (static_cast<std::uint64_t>(time.High) << 32) | time.Low;
}

// What one call keeps across entries: the decoded solid block and the two
// name buffers, which only grow.
struct EntryBuffers {
    UInt32 blockIndex = kNoBlock;
    Byte* block = nullptr;
    size_t blockSize = 0;
    UInt16* name = nullptr;
    size_t nameCapacity = 0;  // code units
    char* path = nullptr;
    size_t pathCapacity = 0;  // bytes

    EntryBuffers() = default;
    EntryBuffers(const EntryBuffers&) = delete;
    EntryBuffers& operator=(const EntryBuffers&) = delete;
    ~EntryBuffers() {
        ISzAlloc_Free(&kAllocator, block);
        ISzAlloc_Free(&kAllocator, path);
        ISzAlloc_Free(&kAllocator, name);
    }
};

// Calls visit with path cut short after each directory level below the
// output directory (name starts at nameStart), then with the whole path.
template <typename Visit>
bool forEachLevel(char* path, size_t nameStart, size_t nameBytes, Visit visit) {
    const char separator = platform::pathSeparator();
    for (size_t at = nameStart; at < nameStart + nameBytes; ++at) {
        if (path[at] != separator)
            continue;
        path[at] = '\0';
        bool keepGoing = visit(path);
        path[at] = separator;
        if (!keepGoing)
            return false;
    }
    return visit(path);
}

// A link already on disk below the output directory could take the write
// anywhere, so such a path is refused before anything is created for it.
bool passesThroughLink(char* path, size_t nameStart, size_t nameBytes) {
    return !forEachLevel(path, nameStart, nameBytes, [](const char* level) {
        return !platform::fileCalls().isSymbolicLink(level);
    });
}

void createParentDirectories(char* path, size_t nameStart, size_t nameBytes) {
    const char separator = platform::pathSeparator();
    for (size_t at = nameStart; at < nameStart + nameBytes; ++at) {
        if (path[at] != separator)
            continue;
        path[at] = '\0';
        platform::fileCalls().createDirectory(path);
        path[at] = separator;
    }
}

// Fresh names for files being written, beside their final names.
class TemporaryNames {
  public:
    TemporaryNames() : random_(std::random_device{}()) {}

    // The directory of path, then a hidden name with a random part.
    std::string beside(const char* path) {
        std::string name = path;
        name.erase(name.rfind(platform::pathSeparator()) + 1);
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random_()));
        return name + ".extracting-" + suffix;
    }

  private:
    std::mt19937_64 random_;
};

// A new file beside the final one, renamed over it once complete: a file in
// use (a loaded library) is never changed under its user, and no half-written
// file ever carries the final name.
int writeFile(const char* path, const Byte* data, size_t size, const CSzArEx& db, UInt32 index,
              TemporaryNames& names) {
    const platform::FileCalls& files = platform::fileCalls();
    std::string temporary;
    platform::OpenFile file = platform::kNoFile;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && file == platform::kNoFile;
         ++attempt) {
        temporary = names.beside(path);
        file = files.createNewFile(temporary.c_str());
    }
    if (file == platform::kNoFile)
        return kExtractWriteFailed;
    bool written = files.writeToFile(file, data, size);
    bool hasModified = SzBitWithVals_Check(&db.MTime, index);
    bool hasCreated = SzBitWithVals_Check(&db.CTime, index);
    if (written && (hasModified || hasCreated)) {
        std::uint64_t modified = hasModified ? fileTime(db.MTime.Vals[index]) : 0;
        std::uint64_t created = hasCreated ? fileTime(db.CTime.Vals[index]) : 0;
        files.setFileTimes(file, hasCreated ? &created : nullptr, nullptr,
                           hasModified ? &modified : nullptr);
    }
    written = files.closeFile(file) && written;
    if (written && SzBitWithVals_Check(&db.Attribs, index))
        files.setFileAttributes(temporary.c_str(), db.Attribs.Vals[index] & kAttributeMask);
    if (!written || !files.replaceFile(temporary.c_str(), path)) {
        files.deleteFile(temporary.c_str());
        return kExtractWriteFailed;
    }
    return kExtractOk;
}

// The methods the reader is built with (its coder and filter identifiers).
constexpr UInt32 kSupportedMethods[] = {
    0x0,        // Copy
    0x21,       // LZMA2
    0x30101,    // LZMA
    0x30401,    // PPMd
    0x3030103,  // BCJ
    0x303011B,  // BCJ2
    0x3030205,  // PPC
    0x3030401,  // IA64
    0x3030501,  // ARM
    0x3030701,  // ARMT
    0x3030805,  // SPARC
    0x3,        // Delta
    0xA,        // ARM64
    0xB,        // RISC-V
};

// Every block's coders, read as the reader reads them before decoding one.
int checkMethods(const CSzArEx& db) {
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder) {
        CSzData coders;
        coders.Data = db.db.CodersData + db.db.FoCodersOffsets[folder];
        coders.Size = db.db.FoCodersOffsets[folder + 1] - db.db.FoCodersOffsets[folder];
        CSzFolder description;
        if (SRes status = SzGetNextFolderItem(&description, &coders); status != SZ_OK)
            return status;
        for (UInt32 coder = 0; coder < description.NumCoders; ++coder) {
            const UInt32 method = description.Coders[coder].MethodID;
            if (std::find(std::begin(kSupportedMethods), std::end(kSupportedMethods), method) ==
                std::end(kSupportedMethods))
                return kExtractUnsupportedMethod;
        }
    }
    return kExtractOk;
}

// Every entry's name is safe and no two are one: the second would replace
// the first (on Windows, also when only letter case tells them apart).
int checkNames(const CSzArEx& db) {
    std::set<std::string> seen;
    std::vector<UInt16> name;
    std::string native;
    for (UInt32 index = 0; index < db.NumFiles; ++index) {
        const size_t units = SzArEx_GetFileNameUtf16(&db, index, nullptr);
        if (units == 0)
            return kExtractUnsafeEntry;
        name.resize(units);
        SzArEx_GetFileNameUtf16(&db, index, name.data());
        if (!isSafeEntryName(name.data(), units - 1))
            return kExtractUnsafeEntry;
        native.resize(kNativeBytesPerNameUnit * (units - 1) + 1);
        native.resize(entryNameToNativePath(name.data(), units - 1, native.data()));
        for (char& c : native) {
            if (c == '\\')
                c = '/';
            else if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (!seen.insert(native).second)
            return kExtractDuplicateEntry;
    }
    return kExtractOk;
}

int extractEntries(const CSzArEx& db, ILookInStreamPtr stream, const char* outputDirectory,
                   size_t outputLength, std::vector<std::string>* files) {
    if (int status = checkMethods(db); status != kExtractOk)
        return status;
    if (int status = checkNames(db); status != kExtractOk)
        return status;
    // Without a directory every entry would land below the file system root.
    if (outputLength == 0 && db.NumFiles != 0)
        return kExtractUnsafeEntry;
    EntryBuffers buffers;
    TemporaryNames temporaryNames;
    const size_t nameStart = outputLength + 1;
    for (UInt32 index = 0; index < db.NumFiles; ++index) {
        size_t offset = 0;
        size_t size = 0;
        size_t units = SzArEx_GetFileNameUtf16(&db, index, nullptr);
        const bool isDirectory = SzArEx_IsDir(&db, index);
        if (units == 0)
            return kExtractUnsafeEntry;
        if (units > buffers.nameCapacity) {
            ISzAlloc_Free(&kAllocator, buffers.name);
            buffers.nameCapacity = 0;
            buffers.name =
                static_cast<UInt16*>(ISzAlloc_Alloc(&kAllocator, units * sizeof(UInt16)));
            if (buffers.name == nullptr)
                return kExtractOutOfMemory;
            buffers.nameCapacity = units;
        }
        SzArEx_GetFileNameUtf16(&db, index, buffers.name);
        const size_t nameLength = units - 1;
        if (!isSafeEntryName(buffers.name, nameLength))
            return kExtractUnsafeEntry;

        size_t required = nameStart + kNativeBytesPerNameUnit * nameLength + 1;
        if (required > buffers.pathCapacity) {
            ISzAlloc_Free(&kAllocator, buffers.path);
            buffers.pathCapacity = 0;
            buffers.path = static_cast<char*>(ISzAlloc_Alloc(&kAllocator, required));
            if (buffers.path == nullptr)
                return kExtractOutOfMemory;
            buffers.pathCapacity = required;
            std::memcpy(buffers.path, outputDirectory, outputLength);
            buffers.path[outputLength] = '\0';
            // One level only, and failure (usually: it exists) is fine.
            platform::fileCalls().createDirectory(buffers.path);
            buffers.path[outputLength] = platform::pathSeparator();
        }
        size_t nameBytes =
            entryNameToNativePath(buffers.name, nameLength, buffers.path + nameStart);
        if (passesThroughLink(buffers.path, nameStart, nameBytes))
            return kExtractUnsafeEntry;

        // An entry without data lies in no block; asking the reader for it
        // would drop the cached block.
        if (!isDirectory && db.FileToFolder[index] != kNoBlock) {
            SRes status =
                SzArEx_Extract(&db, stream, index, &buffers.blockIndex, &buffers.block,
                               &buffers.blockSize, &offset, &size, &kAllocator, &kAllocator);
            if (status != SZ_OK)
                return status;
        }

        createParentDirectories(buffers.path, nameStart, nameBytes);
        if (isDirectory) {
            platform::fileCalls().createDirectory(buffers.path);
            if (files != nullptr)
                files->emplace_back(std::string(buffers.path + nameStart, nameBytes) +
                                    platform::pathSeparator());
            continue;
        }
        int written =
            writeFile(buffers.path, buffers.block + offset, size, db, index, temporaryNames);
        if (written != kExtractOk)
            return written;
        if (files != nullptr)
            files->emplace_back(buffers.path + nameStart, nameBytes);
    }
    return kExtractOk;
}

// The archive file as the reader's seekable stream, over the file calls.
// The reader's table comes first, so the reader's pointer is the stream's.
struct ArchiveStream {
    ISeekInStream vt;
    const platform::FileCalls* files;
    platform::OpenFile file;
};

const ArchiveStream& streamOf(ISeekInStreamPtr vt) {
    static_assert(std::is_standard_layout_v<ArchiveStream> && offsetof(ArchiveStream, vt) == 0);
    return *reinterpret_cast<const ArchiveStream*>(vt);
}

SRes readArchive(ISeekInStreamPtr vt, void* buffer, size_t* size) {
    const ArchiveStream& stream = streamOf(vt);
    std::int64_t got = stream.files->readFromFile(stream.file, buffer, *size);
    *size = got < 0 ? 0 : static_cast<size_t>(got);
    return got < 0 ? SZ_ERROR_READ : SZ_OK;
}

SRes seekArchive(ISeekInStreamPtr vt, Int64* position, ESzSeek origin) {
    const ArchiveStream& stream = streamOf(vt);
    platform::SeekOrigin from = origin == SZ_SEEK_SET   ? platform::SeekOrigin::Start
                                : origin == SZ_SEEK_END ? platform::SeekOrigin::End
                                                        : platform::SeekOrigin::Current;
    std::int64_t now = stream.files->seekFile(stream.file, *position, from);
    if (now < 0)
        return SZ_ERROR_READ;
    *position = now;
    return SZ_OK;
}

// Opens the archive and runs work on its database; the reader's status when
// it cannot be opened or read.
template <typename Work>
int withArchive(const char* archivePath, Work work) {
    const platform::FileCalls& files = platform::fileCalls();
    ArchiveStream archive{
        {readArchive, seekArchive}, &files, files.openFileForReading(archivePath)};
    if (archive.file == platform::kNoFile)
        return kExtractReadFailed;

    CLookToRead2 lookAhead;
    LookToRead2_CreateVTable(&lookAhead, False);
    lookAhead.realStream = &archive.vt;
    lookAhead.buf = static_cast<Byte*>(ISzAlloc_Alloc(&kAllocator, kLookAheadBufferSize));
    lookAhead.bufSize = kLookAheadBufferSize;
    LookToRead2_INIT(&lookAhead);
    int status = lookAhead.buf == nullptr ? kExtractOutOfMemory : kExtractOk;

    initialiseCrcTable();
    CSzArEx db;
    SzArEx_Init(&db);
    if (status == kExtractOk)
        status = SzArEx_Open(&db, &lookAhead.vt, &kAllocator, &kAllocator);
    if (status == kExtractOk)
        status = work(db, &lookAhead.vt);

    SzArEx_Free(&db, &kAllocator);
    ISzAlloc_Free(&kAllocator, lookAhead.buf);
    files.closeFile(archive.file);
    return status;
}

}  // namespace

int extractArchive(const char* archivePath, const char* outputDirectory,
                   std::size_t outputDirectoryLength, std::vector<std::string>* files) {
    return withArchive(archivePath, [&](const CSzArEx& db, ILookInStreamPtr stream) {
        return extractEntries(db, stream, outputDirectory, outputDirectoryLength, files);
    });
}

int checkArchiveMethods(const char* archivePath) {
    return withArchive(archivePath,
                       [](const CSzArEx& db, ILookInStreamPtr) { return checkMethods(db); });
}

}  // namespace launcher
