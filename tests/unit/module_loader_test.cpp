/*
 * Tests loading module libraries from a fresh modules directory per test. loadInstalledModule
 * opens "<name>.so", looks up registerHandler and keeps the handler table it returns, which
 * findModule then hands out. A failed load returns a LoadError, logs the system's reason and
 * releases the library, so the name stays unknown. A successful load is kept by exact name and
 * never repeated, even when several threads race on it. Test libraries count their own calls,
 * which callsOf and registerCallsOfFile read, and further tests cover connection-closed notices
 * and how library paths are built.
 */
#include "modules/module_loader.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/diagnostic_log.h"
#include "module_test_support.h"

using namespace launcher;

// Read through the pointer that the test library's testModuleCalls export returns, so the member
// order here decides which count each name reads.
struct TestModuleCalls {
    std::atomic<int> registerHandler, handleRequest, poll, freeString, freeStringArray;
};

namespace {

bool inEitherMap(const std::string& name) {
    return moduleKnown(name);
}

// registerHandler calls of a module whose library the loader released again:
// reach it by loading the file ourselves.
int registerCallsOfFile(const std::string& path) {
    // RTLD_NOLOAD returns a handle only if the library is already resident and never loads it, so
    // -1 means nothing in the process holds it.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr)
        return -1;  // not resident: nobody holds it
    auto calls = reinterpret_cast<TestModuleCalls* (*)()>(dlsym(library, "testModuleCalls"))();
    int count = calls->registerHandler;
    // Drops the reference that the dlopen above added, leaving residency as it was.
    dlclose(library);
    return count;
}

TEST(ModuleLoader, FailedLoadsReportWhyAndLeaveNoTrace) {
    auto dir = useFreshModulesDirectory("failed");
    installModuleAs(dir, testModule("no_register"), "noexport");
    installModuleAs(dir, testModule("register_null"), "refuses");
    // A directory named like a library fails to load just as a missing file does.
    std::filesystem::create_directory(dir / "adirectory.so");
    struct Case {
        const char* name;
        LoadError expected;
    } cases[] = {{"absent", LoadError::LibraryNotLoadable},
                 {"adirectory", LoadError::LibraryNotLoadable},
                 {"noexport", LoadError::NoRegisterHandler},
                 {"refuses", LoadError::RegisterHandlerRefused}};
    // The second round shows a failure is neither cached nor left as a partial entry.
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (const Case& c : cases) {
            EXPECT_EQ(loadInstalledModule(c.name), c.expected) << c.name;
            EXPECT_FALSE(inEitherMap(c.name)) << c.name;
            EXPECT_EQ(findModule(c.name), nullptr);
        }
    }
    // Released after each refusal: nothing keeps the library in the process.
    EXPECT_EQ(registerCallsOfFile((dir / "refuses.so").string()), -1);
}

TEST(ModuleLoader, FailedLoadsAreLoggedWithTheSystemsReason) {
    auto dir = useFreshModulesDirectory("logged");
    installModuleAs(dir, testModule("no_register"), "noexport");
    ASSERT_TRUE(openDiagnosticLog((dir / "log").c_str()));
    loadInstalledModule("absent");
    loadInstalledModule("noexport");
    closeDiagnosticLog();
    std::ifstream in(dir / "log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The log line carries the error number, its text and the dynamic loader's own message,
    // including the full path.
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "Z load absent: error 1, the library cannot be loaded: " +
                          (dir / "absent.so").string() + ": cannot open shared object file"));
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "Z load noexport: error 2, the library has no export registerHandler\n"));
}

TEST(ModuleLoader, ALoadedModuleIsLoadedOnceAndStays) {
    auto dir = useFreshModulesDirectory("loaded");
    installModuleAs(dir, testModule("full_table"), "full");
    EXPECT_EQ(loadInstalledModule("full"), LoadError::None);
    ModuleHandlerTable* table = findModule("full");
    ASSERT_NE(table, nullptr);
    EXPECT_NE(table->handleRequest, nullptr);
    // With the file gone, the second load can only succeed from the kept entry, and
    // registerHandler stays at one call.
    std::filesystem::remove(dir / "full.so");  // no file access on a second load
    EXPECT_EQ(loadInstalledModule("full"), LoadError::None);
    EXPECT_EQ(findModule("full"), table);
    EXPECT_EQ(callsOf("full")->registerHandler, 1);
}

TEST(ModuleLoader, NamesDifferingInCaseAreDifferentModules) {
    auto dir = useFreshModulesDirectory("case");
    installModuleAs(dir, testModule("full_table"), "mod");
    installModuleAs(dir, testModule("full_table"), "Mod");
    EXPECT_EQ(loadInstalledModule("mod"), LoadError::None);
    EXPECT_EQ(loadInstalledModule("Mod"), LoadError::None);
    EXPECT_NE(findModule("mod"), findModule("Mod"));
    EXPECT_EQ(callsOf("mod")->registerHandler, 1);
    EXPECT_EQ(callsOf("Mod")->registerHandler, 1);
}

// Eight threads race on one name; each must get success and registerHandler must run once.
TEST(ModuleLoader, ConcurrentLoadsOfOneNameLoadItOnceAndAllSucceed) {
    auto dir = useFreshModulesDirectory("concurrent");
    installModuleAs(dir, testModule("full_table"), "shared");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (loadInstalledModule("shared") != LoadError::None)
                ++failures;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(callsOf("shared")->registerHandler, 1);
}

// What a close_listener copy answers: {"self":"V","closed":[...]}.
std::string closesHeardBy(const std::string& name) {
    ModuleHandlerTable* table = findModule(name);
    if (table == nullptr)
        return "not loaded";
    // The request and connection given here are what a close_listener copy answers with its
    // report; the reply is freed by the module's own freeString.
    char* reply = table->handleRequest(nullptr, "null");
    std::string text = reply;
    table->freeString(reply);
    return text.substr(text.find("\"closed\""));
}

TEST(ModuleLoader, ConnectionClosedReachesEveryModuleThatExportsItOnce) {
    auto dir = useFreshModulesDirectory("closed");
    installModuleAs(dir, testModule("close_listener"), "b");
    installModuleAs(dir, testModule("close_listener"), "a");
    installModuleAs(dir, testModule("full_table"), "plain");  // no such export
    EXPECT_EQ(loadInstalledModule("b"), LoadError::None);
    EXPECT_EQ(loadInstalledModule("plain"), LoadError::None);
    // 16 and 32 are just distinct handle values. "b" is loaded before the first notice and "a"
    // only after it, so "a" hears only 32, while "plain", lacking the export, is loaded once and
    // unaffected.
    notifyConnectionClosed(reinterpret_cast<LauncherConnection>(16));
    EXPECT_EQ(loadInstalledModule("a"), LoadError::None);  // too late to hear of 16
    notifyConnectionClosed(reinterpret_cast<LauncherConnection>(32));
    EXPECT_EQ(closesHeardBy("b"), "\"closed\":[\"16\",\"32\"]}");
    EXPECT_EQ(closesHeardBy("a"), "\"closed\":[\"32\"]}");
    EXPECT_EQ(callsOf("plain")->registerHandler, 1);
}

TEST(ModuleLoader, LibraryPathIsCutAtANulAndRefusedWhenTooLong) {
    useFreshModulesDirectory("paths");
    EXPECT_EQ(moduleLibraryPath(std::string("ab\0cd", 5)), modulesDirectory() + "/ab.so");
    // The path is the directory, "/", the name and ".so", so the name's length plus 4 plus the
    // directory's length. This name makes it exactly 1024 characters, which is refused, and one
    // fewer gives 1023, which is accepted.
    std::string longName(1024 - modulesDirectory().size() - 4, 'n');  // one too many
    EXPECT_EQ(moduleLibraryPath(longName), "");
    longName.pop_back();
    EXPECT_EQ(moduleLibraryPath(longName).size(), 1023u);
}

}  // namespace
