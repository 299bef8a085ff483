// The Windows platform layer on Windows itself (run under Wine here): what the
// Win32 calls give that the end-to-end tests cannot see from outside.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <winioctl.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/process_info.h"
#include "platform/platform.h"

using namespace launcher;

namespace {

// The version fixtures are built beside this executable.
std::string fixtures() {
    return directoryOfPath(platform::executablePath(), '\\') + "\\version_fixtures";
}

std::string fixture(const char* name) {
    return fixtures() + "\\" + name;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool underWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh directory below the temporary one, removed with what is in it.
class ScratchDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[MAX_PATH];
        std::snprintf(name, sizeof name, "%splatform-test-%lu-%d",
                      platform::temporaryDirectory().c_str(), GetCurrentProcessId(), counter++);
        dir = name;
        ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    }
    void TearDown() override { removeTree(dir); }

    std::string path(const char* name) const { return dir + "\\" + name; }

    static void removeTree(const std::string& root) {
        WIN32_FIND_DATAA entry;
        HANDLE find = FindFirstFileA((root + "\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::string name = entry.cFileName;
                if (name == "." || name == "..")
                    continue;
                std::string child = root + "\\" + name;
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                    removeTree(child);
                else
                    DeleteFileA(child.c_str());
            } while (FindNextFileA(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryA(root.c_str());
    }

    std::string dir;
    static inline int counter = 0;
};

TEST(WindowsVersion, TheVersionResourceGivesThreeOfItsFourNumbers) {
    EXPECT_EQ(fileVersionString(fixture("version_1_2_3_4.dll").c_str()), "1.2.3");
    EXPECT_EQ(fileVersionString(fixture("version_2_0_0_0.dll").c_str()), "2.0.0");
    EXPECT_EQ(fileVersionString(fixture("version_max.dll").c_str()), "65535.65535.65535");
    EXPECT_EQ(fileVersionString(fixture("version_none.dll").c_str()), "");
    EXPECT_EQ(fileVersionString(fixture("missing.dll").c_str()), "");
    EXPECT_EQ(fileVersionString(fixtures().c_str()), "");  // a directory
}

TEST(WindowsProcess, PathsUseBackslashesAndTheTemporaryDirectoryEndsInOne) {
    std::string self = platform::executablePath();
    ASSERT_GT(self.size(), 4u);
    EXPECT_EQ(self.substr(self.size() - 4), ".exe");
    EXPECT_EQ(self[1], ':') << self;
    EXPECT_EQ(platform::pathSeparator(), '\\');
    std::string temporary = platform::temporaryDirectory();
    ASSERT_FALSE(temporary.empty());
    EXPECT_EQ(temporary.back(), '\\');
    EXPECT_TRUE(platform::pathExists(temporary.c_str()));
    EXPECT_EQ(platform::libraryExtension(), std::string(".dll"));
}

TEST(WindowsProcess, TheUserTagIsTheSidOfTheProcessUser) {
    std::string tag = platform::currentUserTag();
    EXPECT_EQ(tag.rfind("S-1-", 0), 0u) << tag;
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(tag.c_str(), &sid));
    LocalFree(sid);
}

std::vector<std::string> allowedSids(const std::string& directory);

// Runs this executable (or a copy) with --claim DIRECTORY; its exit code is
// what claiming the single instance for that directory gave.
DWORD claimInChild(const std::string& executable, const std::string& directory) {
    std::string command = "\"" + executable + "\" --claim \"" + directory + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return 99;
    WaitForSingleObject(process.hProcess, 30000);
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

constexpr auto kClaimed = static_cast<DWORD>(platform::InstanceClaim::Claimed);
constexpr auto kHeld = static_cast<DWORD>(platform::InstanceClaim::HeldByAnother);
constexpr auto kUnavailable = static_cast<DWORD>(platform::InstanceClaim::Unavailable);

class WindowsSingleInstance : public ScratchDirectory {};

TEST_F(WindowsSingleInstance, OneLauncherRunsPerExecutableFileAndPerInstallDirectory) {
    // Held until this process ends: its lock file stays behind.
    std::string install = path("install");
    ASSERT_TRUE(CreateDirectoryA(install.c_str(), nullptr));
    std::string why;
    ASSERT_EQ(platform::claimSingleInstance(install, why), platform::InstanceClaim::Claimed) << why;
    EXPECT_EQ(platform::claimSingleInstance(install, why), platform::InstanceClaim::Claimed)
        << "the holder keeps it";
    std::string lock = install + "\\" + platform::kInstanceLockFile;
    EXPECT_NE(GetFileAttributesA(lock.c_str()), INVALID_FILE_ATTRIBUTES);
    std::vector<std::string> allowed = allowedSids(lock);
    for (const std::string& sid : allowed)
        EXPECT_TRUE(sid == platform::currentUserTag() || sid == "S-1-5-18") << sid;

    std::string self = platform::executablePath();
    std::string elsewhere = path("elsewhere");
    ASSERT_TRUE(CreateDirectoryA(elsewhere.c_str(), nullptr));
    EXPECT_EQ(claimInChild(self, elsewhere), kHeld) << "this executable file runs already";
    std::string copy = path("copy.exe");
    ASSERT_TRUE(CopyFileA(self.c_str(), copy.c_str(), TRUE));
    EXPECT_EQ(claimInChild(copy, install), kHeld) << "a launcher runs for that directory";
    EXPECT_EQ(claimInChild(copy, elsewhere), kClaimed) << "another file for another directory";

    std::string blocked = path("blocked");
    ASSERT_TRUE(CreateDirectoryA(blocked.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((blocked + "\\" + platform::kInstanceLockFile).c_str(), nullptr));
    EXPECT_EQ(claimInChild(copy, blocked), kUnavailable) << "a folder at the lock's name";
}

class WindowsPrivateDirectory : public ScratchDirectory {};

// The allowed entries of a directory's access control list, as SID texts.
std::vector<std::string> allowedSids(const std::string& directory) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::vector<std::string> sids;
    if (GetNamedSecurityInfoA(directory.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return {"(unreadable)"};
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        GetAce(dacl, i, reinterpret_cast<void**>(&header));
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        char* text = nullptr;
        ConvertSidToStringSidA(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart, &text);
        sids.push_back(text);
        LocalFree(text);
    }
    LocalFree(descriptor);
    return sids;
}

bool contains(const std::vector<std::string>& sids, const std::string& sid) {
    return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

TEST_F(WindowsPrivateDirectory, IsMadeForTheUserAloneAndAcceptedAgain) {
    std::string made = path("private");
    ASSERT_TRUE(platform::makePrivateDirectory(made.c_str()));
    // The user, and the system itself where the file system shows it (Wine
    // reads the list back from the file's mode and adds it).
    std::vector<std::string> allowed = allowedSids(made);
    EXPECT_TRUE(contains(allowed, platform::currentUserTag()));
    for (const std::string& sid : allowed)
        EXPECT_TRUE(sid == platform::currentUserTag() || sid == "S-1-5-18") << sid;
    EXPECT_TRUE(platform::makePrivateDirectory(made.c_str()));
}

TEST_F(WindowsPrivateDirectory, AnythingOthersMayEnterOrThatIsNoDirectoryIsRefusedAndKept) {
    // Everyone may read and list it.
    std::string open = path("open");
    std::string sddl = "D:P(A;OICI;FA;;;" + platform::currentUserTag() + ")(A;OICI;FR;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    ASSERT_TRUE(CreateDirectoryW(std::wstring(open.begin(), open.end()).c_str(), &attributes));
    LocalFree(descriptor);
    EXPECT_FALSE(platform::makePrivateDirectory(open.c_str()));
    EXPECT_TRUE(contains(allowedSids(open), "S-1-1-0")) << "left as it was";

    std::string file = path("file");
    writeAll(file, "x");
    EXPECT_FALSE(platform::makePrivateDirectory(file.c_str()));
    EXPECT_EQ(readAll(file), "x");
}

class WindowsFiles : public ScratchDirectory {};

TEST_F(WindowsFiles, ANewFileIsNeverMadeOverAnythingAndAppendsGoToTheEnd) {
    std::string file = path("archive");
    platform::OpenFile created = platform::createNewFile(file.c_str());
    ASSERT_NE(created, platform::kNoFile);
    EXPECT_TRUE(platform::writeToFile(created, "abc", 3));
    EXPECT_TRUE(platform::closeFile(created));
    EXPECT_EQ(platform::createNewFile(file.c_str()), platform::kNoFile);
    EXPECT_EQ(platform::createNewFile(dir.c_str()), platform::kNoFile);

    platform::OpenFile appended = platform::openFileForAppend(file.c_str());
    ASSERT_NE(appended, platform::kNoFile);
    // Even a moved file pointer does not take the write away from the end.
    SetFilePointer(reinterpret_cast<HANDLE>(appended), 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(platform::writeToFile(appended, "def", 3));
    EXPECT_TRUE(platform::closeFile(appended));
    EXPECT_EQ(readAll(file), "abcdef");

    EXPECT_EQ(platform::openFileForAppend(path("missing").c_str()), platform::kNoFile);
    EXPECT_EQ(platform::openFileForAppend(dir.c_str()), platform::kNoFile);
}

// What an archive is read with: from any position, the size of the file
// alone, and a file open for reading may still be moved aside.
TEST_F(WindowsFiles, AFileIsReadFromWhereItIsPositionedAndNeverADirectory) {
    std::string file = path("archive");
    writeAll(file, "0123456789");
    EXPECT_EQ(platform::regularFileSize(file.c_str()), 10);
    EXPECT_EQ(platform::regularFileSize(dir.c_str()), -1);
    EXPECT_EQ(platform::regularFileSize(path("missing").c_str()), -1);
    EXPECT_EQ(platform::openFileForReading(dir.c_str()), platform::kNoFile);
    EXPECT_EQ(platform::openFileForReading(path("missing").c_str()), platform::kNoFile);

    platform::OpenFile read = platform::openFileForReading(file.c_str());
    ASSERT_NE(read, platform::kNoFile);
    char bytes[16] = {};
    EXPECT_EQ(platform::readFromFile(read, bytes, 4), 4);
    EXPECT_EQ(std::string(bytes, 4), "0123");
    EXPECT_EQ(platform::seekFile(read, -3, platform::SeekOrigin::End), 7);
    EXPECT_EQ(platform::readFromFile(read, bytes, sizeof bytes), 3) << "short only at the end";
    EXPECT_EQ(std::string(bytes, 3), "789");
    EXPECT_EQ(platform::readFromFile(read, bytes, sizeof bytes), 0);
    EXPECT_EQ(platform::seekFile(read, -1, platform::SeekOrigin::Start), -1);
    EXPECT_EQ(platform::seekFile(read, 0, platform::SeekOrigin::Current), 10) << "unchanged";
    EXPECT_EQ(platform::seekFile(read, 2, platform::SeekOrigin::Start), 2);

    std::string aside = path("aside"), next = path("next");
    writeAll(next, "new");
    EXPECT_TRUE(platform::replaceFile(file.c_str(), aside.c_str()));
    EXPECT_TRUE(platform::replaceFile(next.c_str(), file.c_str()));
    EXPECT_EQ(platform::readFromFile(read, bytes, 3), 3);
    EXPECT_EQ(std::string(bytes, 3), "234") << "the open file is the old one";
    EXPECT_TRUE(platform::closeFile(read));
    EXPECT_EQ(readAll(file), "new");
    EXPECT_EQ(readAll(aside), "0123456789");
}

TEST_F(WindowsFiles, ALogFileIsMadeForTheUserAloneAppendedToAndNeverADirectory) {
    std::string log = path("launcher.log");
    platform::OpenFile made = platform::openLogFile(log.c_str());
    ASSERT_NE(made, platform::kNoFile);
    EXPECT_TRUE(platform::writeToFile(made, "one\n", 4));
    EXPECT_TRUE(platform::closeFile(made));
    std::vector<std::string> allowed = allowedSids(log);
    EXPECT_TRUE(contains(allowed, platform::currentUserTag()));
    for (const std::string& sid : allowed)
        EXPECT_TRUE(sid == platform::currentUserTag() || sid == "S-1-5-18") << sid;

    platform::OpenFile again = platform::openLogFile(log.c_str());
    ASSERT_NE(again, platform::kNoFile);
    SetFilePointer(reinterpret_cast<HANDLE>(again), 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(platform::writeToFile(again, "two\n", 4));
    EXPECT_TRUE(platform::closeFile(again));
    EXPECT_EQ(readAll(log), "one\ntwo\n");
    EXPECT_EQ(platform::openLogFile(dir.c_str()), platform::kNoFile);
}

TEST_F(WindowsFiles, ASecretFileIsEncryptedForTheUserAloneAndReadBack) {
    std::string secret = path("server-identity");
    const std::string text = "-----BEGIN EC PRIVATE KEY-----\nsecret\n";
    ASSERT_TRUE(platform::writeSecretFile(secret.c_str(), text));
    std::string onDisk = readAll(secret);
    EXPECT_FALSE(onDisk.empty());
    EXPECT_EQ(onDisk.find("PRIVATE KEY"), std::string::npos) << "stored in the clear";
    std::vector<std::string> allowed = allowedSids(secret);
    EXPECT_TRUE(contains(allowed, platform::currentUserTag()));
    for (const std::string& sid : allowed)
        EXPECT_TRUE(sid == platform::currentUserTag() || sid == "S-1-5-18") << sid;
    std::string read;
    EXPECT_TRUE(platform::readSecretFile(secret.c_str(), read));
    EXPECT_EQ(read, text);

    // Never over what is there; never a file that was not encrypted for the
    // user, nor a directory.
    EXPECT_FALSE(platform::writeSecretFile(secret.c_str(), "other"));
    EXPECT_EQ(readAll(secret), onDisk);
    std::string plain = path("plain");
    writeAll(plain, text);
    EXPECT_FALSE(platform::readSecretFile(plain.c_str(), read));
    EXPECT_FALSE(platform::readSecretFile(dir.c_str(), read));
}

TEST_F(WindowsFiles, AFailedLibraryLoadSaysWhy) {
    EXPECT_EQ(platform::openLibrary(path("missing.dll").c_str()), nullptr);
    // ERROR_MOD_NOT_FOUND, with the system's words.
    EXPECT_EQ(platform::libraryLoadError().rfind("error 126", 0), 0u);
}

TEST_F(WindowsFiles, ReplacingTakesOverTheNameOfAnyFileAReadOnlyOneToo) {
    std::string from = path("new"), to = path("old");
    writeAll(from, "new");
    writeAll(to, "old");
    ASSERT_TRUE(SetFileAttributesA(to.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(platform::replaceFile(from.c_str(), to.c_str()));
    EXPECT_EQ(readAll(to), "new");
    EXPECT_FALSE(platform::pathExists(from.c_str()));
    EXPECT_EQ(GetFileAttributesA(to.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(WindowsFiles, ALoadedLibraryIsNotReplacedAndBothNamesStayAsTheyWere) {
    std::string library = path("module.dll"), next = path("module.dll.new");
    ASSERT_TRUE(CopyFileA(fixture("version_1_2_3_4.dll").c_str(), library.c_str(), FALSE));
    writeAll(next, "next");
    std::string before = readAll(library);
    platform::LibraryHandle loaded = platform::openLibrary(library.c_str());
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(platform::replaceFile(next.c_str(), library.c_str()));
    EXPECT_EQ(readAll(library), before);
    EXPECT_EQ(readAll(next), "next");
    platform::closeLibrary(loaded);
    EXPECT_TRUE(platform::replaceFile(next.c_str(), library.c_str())) << "once it is released";
}

// Every name a listing gives opens the entry it names, a name outside ASCII
// too.
TEST_F(WindowsFiles, AListingNamesWhatADirectoryHoldsAsPathsReachIt) {
    writeAll(path("file"), "x");
    ASSERT_TRUE(CreateDirectoryA(path("sub").c_str(), nullptr));
    int units = MultiByteToWideChar(CP_ACP, 0, dir.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, dir.c_str(), -1, wide.data(), units);
    wide.pop_back();
    HANDLE accented = CreateFileW((wide + L"\\caf\u00e9").c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(accented, INVALID_HANDLE_VALUE);
    CloseHandle(accented);

    std::vector<std::string> names;
    ASSERT_TRUE(platform::listDirectory(dir.c_str(), names));
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].rfind("caf", 0), 0u);
    EXPECT_EQ(names[1], "file");
    EXPECT_EQ(names[2], "sub");
    for (const std::string& name : names)
        EXPECT_TRUE(platform::pathExists(path(name.c_str()).c_str())) << name;
    EXPECT_TRUE(platform::isDirectory(path("sub").c_str()));

    EXPECT_FALSE(platform::listDirectory(path("file").c_str(), names));
    EXPECT_FALSE(platform::listDirectory(path("missing").c_str(), names));
}

TEST_F(WindowsFiles, DirectoriesTimesAndAttributesReachTheFileSystem) {
    std::string sub = path("a");
    EXPECT_TRUE(platform::createDirectory(sub.c_str()));
    EXPECT_FALSE(platform::createDirectory(sub.c_str())) << "it exists";
    EXPECT_TRUE(platform::removeDirectory(sub.c_str()));
    EXPECT_FALSE(platform::pathExists(sub.c_str()));
    ASSERT_TRUE(platform::createDirectory(sub.c_str()));
    std::string file = sub + "\\file";
    platform::OpenFile created = platform::createNewFile(file.c_str());
    ASSERT_NE(created, platform::kNoFile);
    const std::uint64_t written = 132000000000000000ull;  // 2019
    const std::uint64_t made = 131000000000000000ull;     // 2016
    EXPECT_TRUE(platform::setFileTimes(created, &made, nullptr, &written));
    ASSERT_TRUE(platform::closeFile(created));
    EXPECT_FALSE(platform::removeDirectory(sub.c_str())) << "not empty";
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data));
    auto value = [](FILETIME time) {
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    EXPECT_EQ(value(data.ftLastWriteTime), written);
    if (!underWine()) {  // Linux file systems keep no settable creation time
        EXPECT_EQ(value(data.ftCreationTime), made);
    }

    EXPECT_TRUE(platform::setFileAttributes(file.c_str(),
                                            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesA(file.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_FALSE(platform::isSymbolicLink(file.c_str()));
    EXPECT_FALSE(platform::deleteFile(file.c_str())) << "read-only";
    EXPECT_TRUE(platform::setFileAttributes(file.c_str(), 0));
    EXPECT_TRUE(platform::deleteFile(file.c_str()));
}

std::wstring wide(const std::string& path) {
    int units = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, text.data(), units);
    text.pop_back();
    return text;
}

// Makes link a junction to the directory target, as mklink /J does: an empty
// directory given a mount-point reparse point. False where that cannot be done.
bool makeJunction(const std::string& link, const std::string& target) {
    if (!CreateDirectoryA(link.c_str(), nullptr))
        return false;
    HANDLE handle = CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // The mount-point layout of REPARSE_DATA_BUFFER: tag, data length, a
    // reserved word, then offsets and lengths (bytes) of the substitute and
    // print names, which follow, each with its NUL.
    std::wstring substitute = L"\\??\\" + wide(target);
    std::wstring print = wide(target);
    std::vector<WCHAR> names(substitute.begin(), substitute.end());
    names.push_back(L'\0');
    names.insert(names.end(), print.begin(), print.end());
    names.push_back(L'\0');
    auto bytes = [](std::size_t units) { return static_cast<WORD>(units * sizeof(WCHAR)); };
    WORD header[4] = {0, bytes(substitute.size()), bytes(substitute.size() + 1),
                      bytes(print.size())};
    std::vector<BYTE> buffer(8 + sizeof header + names.size() * sizeof(WCHAR));
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    WORD dataLength = static_cast<WORD>(buffer.size() - 8);
    std::memcpy(buffer.data(), &tag, 4);
    std::memcpy(buffer.data() + 4, &dataLength, 2);
    std::memcpy(buffer.data() + 8, header, sizeof header);
    std::memcpy(buffer.data() + 8 + sizeof header, names.data(), names.size() * sizeof(WCHAR));
    DWORD returned = 0;
    bool made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
    if (!made)
        RemoveDirectoryA(link.c_str());
    return made && (GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST_F(WindowsFiles, RemovingATreeTakesAwayItsJunctionsButNeverWhatTheyReach) {
    std::string outside = path("outside");
    ASSERT_TRUE(CreateDirectoryA(outside.c_str(), nullptr));
    writeAll(outside + "\\keep.txt", "kept");
    std::string tree = path("tree");
    ASSERT_TRUE(CreateDirectoryA(tree.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((tree + "\\sub").c_str(), nullptr));
    writeAll(tree + "\\sub\\file", "x");
    ASSERT_TRUE(
        platform::setFileAttributes((tree + "\\sub\\file").c_str(), FILE_ATTRIBUTE_READONLY));
    if (!makeJunction(tree + "\\sub\\link", outside))
        GTEST_SKIP() << "no junction can be made here (error " << GetLastError()
                     << "; Wine 8 has none): this runs on Windows";
    std::string topLink = path("top-link");
    ASSERT_TRUE(makeJunction(topLink, outside));
    ASSERT_EQ(readAll(tree + "\\sub\\link\\keep.txt"), "kept") << "the junction leads there";

    EXPECT_TRUE(platform::removeTree(tree.c_str()));
    EXPECT_FALSE(platform::pathExists(tree.c_str()));
    EXPECT_TRUE(platform::removeTree(topLink.c_str())) << "a junction given itself";
    EXPECT_FALSE(platform::pathExists(topLink.c_str()));
    EXPECT_EQ(readAll(outside + "\\keep.txt"), "kept");
    EXPECT_TRUE(platform::removeTree(path("missing").c_str())) << "nothing there is done";
}

TEST(WindowsPeer, AConnectionFromThisProcessIsOfTheSameUserAndNoPeerIsNone) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    // Wine names a socket's process only once that process has used it.
    send(client, "", 0, 0);

    EXPECT_TRUE(platform::peerIsSameUser(static_cast<platform::Socket>(accepted)));
    // Wine never names the owner of an accepted socket.
    if (!underWine()) {
        EXPECT_TRUE(platform::peerIsSameUser(static_cast<platform::Socket>(client)));
    }
    EXPECT_FALSE(platform::peerIsSameUser(static_cast<platform::Socket>(listener))) << "no peer";
    EXPECT_FALSE(platform::peerIsSameUser(-1));
    closesocket(accepted);
    closesocket(client);
    closesocket(listener);
    WSACleanup();
}

}  // namespace

int main(int argc, char** argv) {
    // The child of the single-instance test.
    if (argc == 3 && std::string(argv[1]) == "--claim") {
        std::string why;
        return static_cast<int>(platform::claimSingleInstance(argv[2], why));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
