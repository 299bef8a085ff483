// Narrow texts (paths included) are in the process's ANSI code page, which
// the application manifest makes UTF-8; the "A" calls take them as they are,
// and calls that need UTF-16 convert with MultiByteToWideChar.
#include <windows.h>

#include <aclapi.h>
#include <dpapi.h>
#include <objbase.h>
#include <sddl.h>

#include <cstdlib>
#include <vector>

#include "base/secret_text.h"
#include "platform/platform.h"
#include "platform/windows/process_user.h"
#include "platform/windows/wide_text.h"

namespace launcher::platform {

namespace {

// One word in a data section that the image marks shared, readable and
// writable: every process started from the same executable file maps the
// same copy, on the whole machine, until the last of them ends.
__attribute__((section("gshared"), shared)) volatile LONG singleInstanceFlag = 0;

constexpr DWORD kPathBuffer = 1024;
// Beyond this even the "A" calls cannot go.
constexpr DWORD kLongestPath = 32768;

FILETIME toFileTime(std::uint64_t time) {
    return FILETIME{static_cast<DWORD>(time & 0xFFFFFFFFu), static_cast<DWORD>(time >> 32)};
}

// The SID of the user this process runs as, as its bytes; empty when the
// token cannot be read.
std::vector<unsigned char> processUserSid() {
    return windows::processUserSid(GetCurrentProcess());
}

std::string sidText(PSID sid) {
    char* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidA(sid, &text))
        return {};
    std::string result = text;
    LocalFree(text);
    return result;
}

// A security descriptor that gives the user full access and nobody else any,
// and takes nothing over from the parent; inheritance as in SDDL ("OICI":
// handed down to what is made inside). Free it with LocalFree; null when it
// cannot be made.
PSECURITY_DESCRIPTOR userOnlyDescriptor(PSID user, const char* inheritance) {
    std::string userText = sidText(user);
    if (userText.empty())
        return nullptr;
    std::string sddl = std::string("D:P(A;") + inheritance + ";FA;;;" + userText + ")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

// Accounts that may use the user's private directory besides the user: the
// system itself and the administrators, who can take any file anyway.
bool isUserOrSystem(PSID sid, PSID user) {
    if (EqualSid(sid, user))
        return true;
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// An open directory (not a link or other reparse point), owned by user, whose
// access control list lets nobody else in.
bool isPrivateDirectory(HANDLE directory, PSID user) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(directory, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(directory, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    // No list at all would let everyone in.
    bool ok = owner != nullptr && EqualSid(owner, user) && dacl != nullptr;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)))
            ok = false;
        else if (header->AceType == ACCESS_ALLOWED_ACE_TYPE)
            ok = isUserOrSystem(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart, user);
        else if (header->AceType != ACCESS_DENIED_ACE_TYPE)
            ok = false;  // conditional or object entries: not ours, not understood
    }
    LocalFree(descriptor);
    return ok;
}

}  // namespace

// Empty when path is null or not valid in the code page.
std::wstring widePath(const char* path) {
    if (path == nullptr)
        return {};
    int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (units <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide.data(), units) != units)
        return {};
    wide.pop_back();  // the NUL the count included
    return wide;
}

// The system's words for an error code, after the code.
std::string errorWords(DWORD code) {
    char* text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string words = length != 0 && text != nullptr ? std::string(text, length) : "";
    LocalFree(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
        words.pop_back();
    return "error " + std::to_string(code) + (words.empty() ? "" : ": " + words);
}

InstanceClaim claimSingleInstance(const std::string& directory, std::string& why,
                                  bool perExecutable) {
    // The shared word keeps a second process of this executable file from
    // going further; the lock file, opened without sharing and held until the
    // process ends, keeps out a launcher started from a copy in the same
    // directory too, whatever its environment.
    static bool wordTaken = false;
    static HANDLE lockFile = INVALID_HANDLE_VALUE;
    if (lockFile != INVALID_HANDLE_VALUE)
        return InstanceClaim::Claimed;
    if (perExecutable && !wordTaken && InterlockedCompareExchange(&singleInstanceFlag, 1, 0) != 0)
        return InstanceClaim::HeldByAnother;
    wordTaken = perExecutable;
    std::string path = directory + "\\" + kInstanceLockFile;
    std::wstring wide = widePath(path.c_str());
    std::vector<unsigned char> user = processUserSid();
    if (wide.empty() || user.empty()) {
        why = path + ": the path or the user cannot be told to the system";
        return InstanceClaim::Unavailable;
    }
    PSECURITY_DESCRIPTOR descriptor = userOnlyDescriptor(user.data(), "");
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              descriptor != nullptr ? &attributes : nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD error = GetLastError();
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        if (error == ERROR_SHARING_VIOLATION)
            return InstanceClaim::HeldByAnother;
        why = path + ": " + errorWords(error);
        return InstanceClaim::Unavailable;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(file);
        why = path + " is not a file";
        return InstanceClaim::Unavailable;
    }
    lockFile = file;
    return InstanceClaim::Claimed;
}

void initialiseComponentRuntime() {
    // Failure changes nothing the launcher does.
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

void releaseComponentRuntime() {
    CoUninitialize();
}

std::string executablePath() {
    // GetModuleFileNameA fills the buffer and cuts the path when it is too
    // small: grow until the path fits.
    for (DWORD size = kPathBuffer; size <= kLongestPath; size *= 2) {
        std::vector<char> buffer(size, '\0');
        DWORD n = GetModuleFileNameA(nullptr, buffer.data(), size);
        if (n == 0)
            return {};
        if (n < size)
            return std::string(buffer.data(), n);
    }
    return {};
}

char pathSeparator() {
    return '\\';
}

void sleepMilliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

bool readFileVersion(const char* path, std::uint16_t parts[4]) {
    if (path == nullptr)
        return false;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0)
        return false;
    std::vector<unsigned char> block(size, 0);
    if (!GetFileVersionInfoA(path, 0, size, block.data()))
        return false;
    void* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", &fixed, &length) || fixed == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    parts[0] = HIWORD(info->dwFileVersionMS);
    parts[1] = LOWORD(info->dwFileVersionMS);
    parts[2] = HIWORD(info->dwFileVersionLS);
    parts[3] = LOWORD(info->dwFileVersionLS);
    return true;
}

bool pathExists(const char* path) {
    return path != nullptr && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

std::string temporaryDirectory() {
    char buffer[kPathBuffer] = {};
    DWORD n = GetTempPathA(kPathBuffer, buffer);
    // 0 is failure; a count above the buffer is the size it would need.
    if (n == 0 || n >= kPathBuffer)
        return {};
    return std::string(buffer, n);
}

bool deleteFile(const char* path) {
    return path != nullptr && DeleteFileA(path) != 0;
}

std::string currentUserTag() {
    std::vector<unsigned char> sid = processUserSid();
    return sid.empty() ? std::string() : sidText(sid.data());
}

bool makePrivateDirectory(const char* path) {
    std::wstring wide = widePath(path);
    std::vector<unsigned char> user = processUserSid();
    if (wide.empty() || user.empty())
        return false;
    // Full access for the user alone, handed down to what is made inside.
    PSECURITY_DESCRIPTOR descriptor = userOnlyDescriptor(user.data(), "OICI");
    if (descriptor == nullptr)
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    CreateDirectoryW(wide.c_str(), &attributes);
    LocalFree(descriptor);
    // Tested on what was opened, the name itself and not what it may point to.
    HANDLE directory =
        CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory == INVALID_HANDLE_VALUE)
        return false;
    bool ok = isPrivateDirectory(directory, user.data());
    CloseHandle(directory);
    return ok;
}

const char* libraryExtension() {
    return ".dll";
}

LibraryHandle openLibrary(const char* path) {
    std::wstring wide = path == nullptr ? std::wstring() : widePath(path);
    if (wide.empty())
        return nullptr;
    // A module's own DLLs come from its folder first, then the launcher's and
    // the system's; never from the current folder or PATH, where anyone may
    // have put one.
    return reinterpret_cast<LibraryHandle>(
        LoadLibraryExW(wide.c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
}

std::string libraryLoadError() {
    return errorWords(GetLastError());
}

void* findLibrarySymbol(LibraryHandle library, const char* name) {
    if (library == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(LibraryHandle library) {
    if (library != nullptr)
        FreeLibrary(static_cast<HMODULE>(library));
}

void detachFromConsole() {
    // A GUI-subsystem process has no console and no standard streams, and a
    // write to a closed socket fails with an error instead of a signal.
}

void writeToConsole(const std::string& text, bool toError) {
    // Redirected standard handles come with the process; a command prompt's
    // console has to be attached first.
    HANDLE out = GetStdHandle(toError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    }
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool createDirectory(const char* path) {
    std::wstring wide = widePath(path);
    return !wide.empty() && CreateDirectoryW(wide.c_str(), nullptr) != 0;
}

bool removeDirectory(const char* path) {
    std::wstring wide = widePath(path);
    return !wide.empty() && RemoveDirectoryW(wide.c_str()) != 0;
}

OpenFile createNewFile(const char* path) {
    std::wstring wide = widePath(path);
    if (wide.empty())
        return kNoFile;
    // CREATE_NEW fails on anything at path; the link itself is what counts.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return reinterpret_cast<OpenFile>(file);
}

namespace {

// Opens the existing file at path itself (a reparse point is opened, not
// followed) and keeps it only when it is a regular file on disk.
OpenFile openExistingRegularFile(const char* path, DWORD access, DWORD share) {
    std::wstring wide = widePath(path);
    if (wide.empty())
        return kNoFile;
    HANDLE file = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return kNoFile;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(file);
        return kNoFile;
    }
    return reinterpret_cast<OpenFile>(file);
}

}  // namespace

OpenFile openFileForAppend(const char* path) {
    // Append access alone: every write lands at the end of the file.
    return openExistingRegularFile(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ);
}

OpenFile openFileForReading(const char* path) {
    // Delete sharing lets the file be moved aside or deleted while it is read
    // (an install moves an old library aside while a check may hash it).
    return openExistingRegularFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
}

std::int64_t regularFileSize(const char* path) {
    std::wstring wide = widePath(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return -1;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
}

OpenFile openLogFile(const char* path) {
    std::wstring wide = widePath(path);
    std::vector<unsigned char> user = processUserSid();
    if (wide.empty() || user.empty())
        return kNoFile;
    // A new file gets full access for the user alone and nothing from its
    // directory.
    PSECURITY_DESCRIPTOR descriptor = userOnlyDescriptor(user.data(), "");
    if (descriptor == nullptr)
        return kNoFile;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // Append access alone: every write lands at the end. The user can read,
    // rename or delete it while the launcher has it open, and a starter and
    // the launcher it runs append to one log.
    HANDLE file =
        CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE)
        return kNoFile;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(file);
        return kNoFile;
    }
    return reinterpret_cast<OpenFile>(file);
}

bool writeSecretFile(const char* path, const std::string& data) {
    std::wstring wide = widePath(path);
    std::vector<unsigned char> user = processUserSid();
    if (wide.empty() || user.empty() || data.size() > 0x40000000u)
        return false;
    // Encrypted with a key of the user's logon credentials: only this user,
    // on this machine, can decrypt it.
    DATA_BLOB plain{static_cast<DWORD>(data.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    DATA_BLOB sealed{};
    if (!CryptProtectData(&plain, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &sealed))
        return false;
    PSECURITY_DESCRIPTOR descriptor = userOnlyDescriptor(user.data(), "");
    bool ok = false;
    if (descriptor != nullptr) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        LocalFree(descriptor);
        if (file != INVALID_HANDLE_VALUE) {
            ok = writeToFile(reinterpret_cast<OpenFile>(file), sealed.pbData, sealed.cbData) &&
                 FlushFileBuffers(file) != 0;
            ok = CloseHandle(file) != 0 && ok;
        }
    }
    LocalFree(sealed.pbData);
    return ok;
}

bool readSecretFile(const char* path, std::string& data) {
    std::wstring wide = widePath(path);
    if (wide.empty())
        return false;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok =
        GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        info.nFileSizeHigh == 0 && info.nFileSizeLow < (1u << 20);
    std::vector<BYTE> sealed(ok ? info.nFileSizeLow : 0);
    DWORD read = 0;
    ok = ok && ReadFile(file, sealed.data(), static_cast<DWORD>(sealed.size()), &read, nullptr) &&
         read == sealed.size();
    CloseHandle(file);
    if (!ok)
        return false;
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
    DATA_BLOB plain{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &plain))
        return false;
    wipeText(data);
    data.assign(reinterpret_cast<const char*>(plain.pbData), plain.cbData);
    SecureZeroMemory(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
    return true;
}

void* allocateLargeBuffer(std::size_t size) {
    return std::malloc(size);
}

bool writeToFile(OpenFile file, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), bytes, chunk, &written, nullptr) ||
            written == 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

std::int64_t readFromFile(OpenFile file, void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        std::size_t left = size - got;
        DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD read = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(file), bytes + got, chunk, &read, nullptr))
            return -1;
        if (read == 0)
            break;
        got += read;
    }
    return static_cast<std::int64_t>(got);
}

std::int64_t seekFile(OpenFile file, std::int64_t offset, SeekOrigin origin) {
    DWORD method = origin == SeekOrigin::Start ? FILE_BEGIN
                   : origin == SeekOrigin::End ? FILE_END
                                               : FILE_CURRENT;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(file), distance, &position, method))
        return -1;
    return static_cast<std::int64_t>(position.QuadPart);
}

bool flushFile(OpenFile file) {
    return FlushFileBuffers(reinterpret_cast<HANDLE>(file)) != 0;
}

bool closeFile(OpenFile file) {
    return CloseHandle(reinterpret_cast<HANDLE>(file)) != 0;
}

namespace {

thread_local DWORD lastReplaceError = ERROR_SUCCESS;

bool replaceFailed(DWORD code) {
    lastReplaceError = code;
    return false;
}

}  // namespace

bool replaceFile(const char* from, const char* to) {
    std::wstring source = widePath(from);
    std::wstring target = widePath(to);
    if (source.empty() || target.empty())
        return replaceFailed(ERROR_INVALID_NAME);
    // A rename within the directory: the old file leaves its name and the
    // new one takes it in one step. Windows refuses it while the old file is
    // open without delete sharing or loaded as a library.
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    const DWORD refusal = GetLastError();
    // A read-only file cannot be replaced: lift the flag, and put it back
    // when the replacement fails all the same.
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return replaceFailed(refusal);
    if (!SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
        return replaceFailed(refusal);
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    const DWORD again = GetLastError();
    SetFileAttributesW(target.c_str(), attributes);
    return replaceFailed(again);
}

ReplaceFailure lastReplaceFailure() {
    const DWORD code = lastReplaceError;
    return {code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
                code == ERROR_LOCK_VIOLATION,
            errorWords(code)};
}

bool setFileTimes(OpenFile file, const std::uint64_t* creationTime,
                  const std::uint64_t* lastAccessTime, const std::uint64_t* lastWriteTime) {
    FILETIME created{}, accessed{}, written{};
    if (creationTime != nullptr)
        created = toFileTime(*creationTime);
    if (lastAccessTime != nullptr)
        accessed = toFileTime(*lastAccessTime);
    if (lastWriteTime != nullptr)
        written = toFileTime(*lastWriteTime);
    return SetFileTime(reinterpret_cast<HANDLE>(file), creationTime ? &created : nullptr,
                       lastAccessTime ? &accessed : nullptr,
                       lastWriteTime ? &written : nullptr) != 0;
}

bool setFileAttributes(const char* path, std::uint32_t attributes) {
    std::wstring wide = widePath(path);
    return !wide.empty() && SetFileAttributesW(wide.c_str(), attributes) != 0;
}

bool isDirectory(const char* path) {
    std::wstring wide = widePath(path);
    DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool listDirectory(const char* path, std::vector<std::string>& names) {
    std::wstring wide = widePath(path);
    if (wide.empty())
        return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((wide + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    names.clear();
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        int bytes = WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
        if (bytes <= 0)
            continue;
        std::string narrow(static_cast<std::size_t>(bytes), '\0');
        if (WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, narrow.data(), bytes, nullptr,
                                nullptr) != bytes)
            continue;
        narrow.pop_back();  // the NUL the count included
        // A name the code page cannot hold would name another file: left out.
        if (widePath(narrow.c_str()) != name)
            continue;
        names.push_back(std::move(narrow));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

namespace {

// A read-only file refuses deletion until the bit is taken off.
bool deleteEntry(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return RemoveDirectoryW(path.c_str()) != 0;
    return DeleteFileW(path.c_str()) != 0;
}

// The runtime library's tree removal takes a junction for a folder and empties
// its target: here a reparse point of any kind is removed itself (a link to a
// directory with RemoveDirectoryW, which takes the link away, not what it
// names), and only real directories are entered.
bool removeEntry(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return deleteEntry(path, attributes);
    bool ok = true;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                ok = removeEntry(path + L"\\" + name, found.dwFileAttributes) && ok;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return deleteEntry(path, attributes) && ok;
}

}  // namespace

bool removeTree(const char* path) {
    std::wstring wide = widePath(path);
    if (wide.empty())
        return false;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    removeEntry(wide, attributes);
    return GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool isSymbolicLink(const char* path) {
    std::wstring wide = widePath(path);
    if (wide.empty())
        return false;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace launcher::platform
