#include "install/install_worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "endpoint/install_subscribers.h"
#include "endpoint/outbound_queues.h"
#include "fault_files.h"
#include "install/install_worker_test_hooks.h"
#include "install/installed_check.h"
#include "install/sha512_file.h"
#include "install/staged_install.h"
#include "manifest/manifest_fetch.h"
#include "manifest/manifest_fetch_test_hooks.h"
#include "manifest/manifest_freshness.h"
#include "manifest/module_manifest.h"
#include "module_test_support.h"
#include "modules/module_store.h"
#include "net/http_transfer.h"
#include "scratch_files.h"
#include "vendor_server.h"

using namespace launcher;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// No server runs here: connections are only keys, and the test reads their
// queues itself.
ConnectionHandle page(int n) {
    static char slots[4];
    return reinterpret_cast<ConnectionHandle>(&slots[n]);
}

bool isCompletion(const Json::Value& event) {
    return event.isMember("error");
}

// The install events queued for a connection, up to the first completion or
// until time runs out.
std::vector<Json::Value> eventsUntilCompletion(ConnectionHandle connection,
                                               std::chrono::seconds timeout = 30s) {
    std::vector<Json::Value> events;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (char** texts = drainQueue(connection)) {
            for (char** text = texts; *text != nullptr; ++text) {
                Json::Value event;
                EXPECT_TRUE(parseJsonText(*text, event)) << *text;
                events.push_back(event);
            }
            freeTextArray(texts);
        }
        if (!events.empty() && isCompletion(events.back()))
            break;
        std::this_thread::sleep_for(10ms);
    }
    return events;
}

// The completion's error, or -1 when none came.
int completionError(const std::vector<Json::Value>& events) {
    return !events.empty() && isCompletion(events.back()) ? events.back()["error"].asInt() : -1;
}

// Every path below root with its type, links not followed.
std::map<std::string, fs::file_type> entriesBelow(const fs::path& root) {
    std::map<std::string, fs::file_type> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries[entry.path().string()] = entry.symlink_status().type();
    return entries;
}

// The partial archive's name for an archive digest.
std::string partialName(const std::string& digest) {
    return "m." + digest.substr(0, 32);
}

bool pinToProcessor(int processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The installs of module "m" from the vendor fixture into a fresh modules
// directory, with a fresh temporary directory as TMPDIR.
class InstallWorker : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new VendorServer();
        ScratchDirectory stage;
        fs::copy_file(testModule("full_table"), stage / "m.so");
        writeFile(stage / "data.bin", noise(512 * 1024, 3));
        const fs::path archive = stage / "m.7z";
        ASSERT_TRUE(run("cd " + quoted(stage.path().string()) +
                        " && 7zz a -bso0 -bse0 -bsp0 m.7z m.so data.bin"));
        archiveBytes_ = readFile(archive);
        server_->put("/m.7z", archiveBytes_);
        archiveDigest_ = sha512Text(archive.c_str());
        libraryDigest_ = sha512Text(testModule("full_table").c_str());

        // Archives a vendor might make by hand with methods the reader lacks:
        // all of it, or only its second block, or encrypted.
        const std::string cd =
            "cd " + quoted(stage.path().string()) + " && 7zz a -bso0 -bse0 -bsp0 ";
        ASSERT_TRUE(run(cd + "-m0=BZip2 bzip2.7z m.so data.bin"));
        ASSERT_TRUE(run(cd + "mixed.7z m.so && " + cd + "-m0=Deflate mixed.7z data.bin"));
        ASSERT_TRUE(run(cd + "-psecret encrypted.7z m.so data.bin"));
        for (const char* name : {"bzip2", "mixed", "encrypted"}) {
            const fs::path path = stage / (std::string(name) + ".7z");
            server_->put(std::string("/") + name + ".7z", readFile(path));
            otherArchives_[name] = {sha512Text(path.c_str()),
                                    static_cast<std::int64_t>(fs::file_size(path))};
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server_->running());
        modules_ = useFreshModulesDirectory(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        useTemporaryDirectory(scratch_ / "tmp");
        // Records the modules directory the installs extract into.
        startManifestFetch(modules_.string(), "https://127.0.0.1:1/online/win.json");
        while (manifestReadiness() == 0)
            std::this_thread::sleep_for(5ms);
        useManifest("");
    }

    void TearDown() override {
        // A thread still recorded when the process ends would end it badly.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (installRunning("m") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(installRunning("m"));
        for (int n = 0; n < 4; ++n)
            forgetConnection(page(n));
        setInstallThreadStarter(savedStarter_);
        setTransferLimits(kDefaultTransferLimits);
        forgetManifest();
        if (savedTmpdir_.has_value())
            setenv("TMPDIR", savedTmpdir_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    void useTemporaryDirectory(const fs::path& directory) {
        fs::create_directories(directory);
        setenv("TMPDIR", directory.c_str(), 1);
    }

    // The manifest record of m; by default the fixture's good archive.
    struct Record {
        std::string path = "/m.7z";
        std::int64_t size = static_cast<std::int64_t>(archiveBytes_.size());
        std::string sha512e = archiveDigest_;
        std::string sha512d = libraryDigest_;
    };

    void useRecord(const Record& record) {
        Json::Value manifest;
        Json::Value& version = manifest["m"]["versions"]["1.0.0"];
        manifest["m"]["latest"] = "1.0.0";
        version["install"] = server_->url(record.path);
        version["size"] = Json::Int64(record.size);
        version["sha512e"] = record.sha512e;
        version["sha512d"] = record.sha512d;
        publishManifest(std::make_shared<const Json::Value>(manifest));
    }

    // The manifest lists m with the fixture's archive, its URL ending in query.
    void useManifest(const std::string& query) {
        Record record;
        record.path += query;
        useRecord(record);
    }

    // The record of one of the hand-made archives.
    static Record otherArchive(const std::string& name) {
        Record record;
        record.path = "/" + name + ".7z";
        record.sha512e = otherArchives_[name].first;
        record.size = otherArchives_[name].second;
        return record;
    }

    // Starts an install of m for a page and waits for its completion.
    int installFor(ConnectionHandle connection) {
        EXPECT_TRUE(startInstall("m", modulesDirectory(), connection));
        return completionError(eventsUntilCompletion(connection));
    }

    static inline VendorServer* server_ = nullptr;
    static inline std::string archiveBytes_;
    static inline std::string archiveDigest_;
    static inline std::string libraryDigest_;
    static inline std::map<std::string, std::pair<std::string, std::int64_t>> otherArchives_;
    ScratchDirectory scratch_;
    fs::path modules_;
    std::optional<std::string> savedTmpdir_ =
        std::getenv("TMPDIR") != nullptr ? std::optional<std::string>(std::getenv("TMPDIR"))
                                         : std::nullopt;
    InstallThreadStarter savedStarter_ = installThreadStarter();
};

// Files of another user's in /tmp, or links planted there, never take part
// in an install: archives live in a directory of the user's own, and nothing
// is written through a link.
TEST_F(InstallWorker, ArchivesGoOnlyIntoTheUsersOwnDirectory) {
    const fs::path victim = scratch_ / "victim.txt";
    const std::string victimText = "the user's own file";
    struct Case {
        const char* what;
        void (*plant)(const fs::path& temporary, const fs::path& victim);
        int error;
    } cases[] = {
        {"a link at the old archive path",
         [](const fs::path& tmp, const fs::path& victim) { fs::create_symlink(victim, tmp / "m"); },
         0},
        {"a link where the partial archive would be",
         [](const fs::path& tmp, const fs::path& victim) {
             fs::path own = tmp / ("launcher-" + std::to_string(geteuid()));
             ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
             fs::create_symlink(victim, own / partialName(archiveDigest_));
         },
         0},
        {"the download directory is a link",
         [](const fs::path& tmp, const fs::path& victim) {
             fs::create_symlink(victim.parent_path() / "elsewhere",
                                tmp / ("launcher-" + std::to_string(geteuid())));
         },
         3},
        {"the download directory is open to others",
         [](const fs::path& tmp, const fs::path&) {
             fs::path own = tmp / ("launcher-" + std::to_string(geteuid()));
             ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
             ASSERT_EQ(chmod(own.c_str(), 0733), 0);
         },
         3},
        {"the download directory belongs to another user",
         [](const fs::path& tmp, const fs::path&) {
             fs::path own = tmp / ("launcher-" + std::to_string(geteuid()));
             ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
             }
         },
         3},
        {"a file has the download directory's name",
         [](const fs::path& tmp, const fs::path&) {
             writeFile(tmp / ("launcher-" + std::to_string(geteuid())), "x");
         },
         3},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (geteuid() != 0 && std::strstr(c.what, "another user") != nullptr)
            continue;  // only root can give a directory away
        const fs::path tmp = scratch_ / ("tmp" + std::to_string(n++));
        useTemporaryDirectory(tmp);
        fs::create_directories(scratch_ / "elsewhere");
        writeFile(victim, victimText);
        fs::remove(modules_ / "m.so");
        c.plant(tmp, victim);
        const auto before = entriesBelow(tmp);

        EXPECT_EQ(installFor(page(0)), c.error);
        EXPECT_TRUE(readFile(victim) == victimText) << "the user's file was written to";
        EXPECT_TRUE(fs::is_empty(scratch_ / "elsewhere"));
        const fs::path own = downloadDirectory();
        if (c.error == 0) {
            EXPECT_EQ(fs::exists(modules_ / "m.so"), true);
            struct stat status {};
            EXPECT_EQ(lstat(own.c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_mode & 0777, 0700u);
            std::error_code error;
            EXPECT_TRUE(fs::is_empty(own, error) && !error) << "the archive is deleted after use";
            if (fs::is_symlink(tmp / "m")) {
                EXPECT_EQ(fs::read_symlink(tmp / "m"), victim) << "a link of someone else's stays";
            }
        } else {
            EXPECT_FALSE(fs::exists(modules_ / "m.so"));
            EXPECT_EQ(entriesBelow(tmp), before) << "what was there stays, and nothing is added";
        }
    }
}

// A server that stops sending ends the install with 3 once the transfer has
// been below 1 byte/s for the stall time; the partial archive stays, and the
// next install resumes it.
TEST_F(InstallWorker, AStalledDownloadEndsAndTheNextInstallResumes) {
    setTransferLimits({5, 1});
    const long before = server_->requestCount("/m.7z");
    useManifest("?stall=200000");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(startInstall("m", modulesDirectory(), page(0)));
    std::vector<Json::Value> events = eventsUntilCompletion(page(0), 20s);
    EXPECT_EQ(completionError(events), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(fs::file_size(downloadDirectory() + partialName(archiveDigest_)), 200000u);

    useManifest("");
    ASSERT_TRUE(startInstall("m", modulesDirectory(), page(1)));
    events = eventsUntilCompletion(page(1));
    ASSERT_GE(events.size(), 2u);
    EXPECT_GT(events.front()["size"].asInt64(), 200000);
    EXPECT_EQ(completionError(events), 0);
    EXPECT_EQ(server_->requestCount("/m.7z"), before + 2);
}

// A LOAD that found the library missing just before an install put it in
// place starts nothing: the library is checked again under the install lock.
TEST_F(InstallWorker, NoSecondInstallOverAFreshLibrary) {
    const long before = server_->requestCount("/m.7z");
    installModuleAs(modules_, testModule("full_table"), "m");
    EXPECT_FALSE(startInstall("m", modulesDirectory(), page(0)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(drainQueue(page(0)), nullptr);
    EXPECT_EQ(server_->requestCount("/m.7z"), before);

    // Still missing: the install starts.
    fs::remove(modules_ / "m.so");
    EXPECT_EQ(installFor(page(0)), 0);
    EXPECT_EQ(server_->requestCount("/m.7z"), before + 1);
}

std::atomic<int> threadStarts{0};
std::atomic<bool> secondPageMayAsk{false};

// Fails the first start, as a system out of threads would, after letting the
// second page ask for the same module.
std::thread failFirstStart(const std::string& name, const std::string& modules) {
    if (threadStarts++ == 0) {
        secondPageMayAsk = true;
        std::this_thread::sleep_for(200ms);  // the second page now waits for the lock
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(installModule, name, modules);
}

// The first page's start fails while a second page waits to ask. The failure
// reaches only the first page; the second page's own install runs and reaches
// it. Both pages' threads share one processor and the first runs at idle
// priority, so the second runs the moment the first lets go of the lock.
TEST_F(InstallWorker, AFailedThreadStartEndsOnlyThePagesSubscribedBeforeIt) {
    threadStarts = 0;
    secondPageMayAsk = false;
    setInstallThreadStarter(failFirstStart);
    cpu_set_t allowed;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
    int processor = 0;
    while (!CPU_ISSET(processor, &allowed))
        ++processor;

    std::thread secondPage([&] {
        EXPECT_TRUE(pinToProcessor(processor));
        while (!secondPageMayAsk)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(startInstall("m", modulesDirectory(), page(1)));
    });
    std::thread firstPage([&] {
        EXPECT_TRUE(pinToProcessor(processor));
        sched_param idle{};
        EXPECT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle), 0);
        EXPECT_TRUE(startInstall("m", modulesDirectory(), page(0)));
    });
    firstPage.join();
    secondPage.join();

    std::vector<Json::Value> first = eventsUntilCompletion(page(0));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(completionError(first), 3);
    std::vector<Json::Value> second = eventsUntilCompletion(page(1));
    EXPECT_EQ(completionError(second), 0);
    for (const Json::Value& event : second)
        EXPECT_FALSE(isCompletion(event) && event["error"].asInt() == 3);
    EXPECT_EQ(threadStarts, 2);
}

// Each fault of an install: the completion's error, whether the partial
// archive is kept, what the modules directory holds afterwards (unchanged
// unless the install succeeded), what the next LOAD's check says, and whether
// another install downloads again. Faults of the server and of what is on
// disk stay for that next install, which ends the same way; file faults (a
// full disk, a short write, a refused rename, a locked file) last for the
// first install only, and the next one succeeds. A file in modules held by
// another process keeps the verified update for the next start, unless its
// marker cannot be written whole; the next install replaces it. A rename
// that no later try would make keeps nothing.
TEST_F(InstallWorker, FaultTable) {
    const std::string older = testModule("no_register");
    const std::string otherVersion =
        LAUNCHER_TEST_BINARY_DIR "/version_fixtures/version_2_0_0_0.so";
    const std::string library = (modules_ / "m.so").string();
    struct Row {
        const char* fault;
        std::function<Record(const fs::path& downloads, const fs::path& modules)> arrange;
        int error;
        bool archiveKept;
        int nextCheck;  // checkInstalledModule afterwards
        bool downloadsAgain;
        std::optional<FileFaults> files = std::nullopt;
        bool keptPending = false;
    } rows[] = {
        {"a good archive", [](auto&, auto&) { return Record(); }, 0, false, 0, false},
        {"no modules directory yet",
         [](auto&, const fs::path& modules) {
             fs::remove_all(modules);
             return Record();
         },
         0, false, 0, false},
        {"an older version installed is replaced",
         [&](auto&, const fs::path& modules) {
             installModuleAs(modules, older, "m");
             writeFile(modules / "data.bin", "old companion");
             return Record();
         },
         0, false, 0, false},
        {"the server sends more than the manifest's size",
         [](auto&, auto&) {
             Record r;
             r.size -= 1;
             return r;
         },
         3, false, 2, true},
        {"more than the size, with no length announced",
         [](auto&, auto&) {
             Record r;
             r.path += "?nolength=1";
             r.size = 1000;
             return r;
         },
         3, false, 2, true},
        {"the archive's digest differs",
         [](auto&, auto&) {
             Record r;
             r.sha512e = std::string(128, 'a');
             return r;
         },
         4, false, 2, true},
        {"an error status",
         [](auto&, auto&) {
             Record r;
             r.path += "?status=404";
             return r;
         },
         3, false, 2, true},
        {"the archive's library is not the manifest's",
         [](auto&, auto&) {
             Record r;
             r.sha512d = std::string(128, 'b');
             return r;
         },
         6, false, 2, false},
        {"BZip2 blocks", [](auto&, auto&) { return otherArchive("bzip2"); }, 5, true, 2, false},
        {"a Deflate block after a supported one",
         [](auto&, auto&) { return otherArchive("mixed"); }, 5, true, 2, false},
        {"encrypted contents", [](auto&, auto&) { return otherArchive("encrypted"); }, 5, true, 2,
         false},
        {"a companion cannot be put in place over an older version",
         [&](auto&, const fs::path& modules) {
             installModuleAs(modules, older, "m");
             writeFile(modules / "data.bin" / "in the way", "x");
             return Record();
         },
         5, true, 4, false},
        {"a partial archive of another version is left alone",
         [](const fs::path& downloads, auto&) {
             writeFile(downloads / partialName(std::string(128, 'c')), "older");
             return Record();
         },
         0, false, 0, false},
        {"the server ignores the range of a resume",
         [](const fs::path& downloads, auto&) {
             writeFile(downloads / partialName(archiveDigest_), archiveBytes_.substr(0, 5000));
             Record r;
             r.path += "?noranges=1";
             return r;
         },
         0, false, 0, false},
        {"the range of a resume lies past the server's end (416)",
         [](const fs::path& downloads, auto&) {
             writeFile(downloads / partialName(archiveDigest_), archiveBytes_ + "junk");
             Record r;
             r.size += 100;
             return r;
         },
         0, false, 0, false},
        {"the disk fills during the download: what fit is kept and resumed",
         [](auto&, auto&) { return Record(); }, 3, true, 2, true, diskFull(100000)},
        {"the disk is full before the download's first byte: nothing is kept",
         [](auto&, auto&) { return Record(); }, 3, false, 2, true, diskFull(0)},
        {"the disk fills during extraction", [](auto&, auto&) { return Record(); }, 5, true, 2,
         false, diskFull(100000, ".updates")},
        {"a short write during extraction", [](auto&, auto&) { return Record(); }, 5, true, 2,
         false, shortWrites(".extracting-")},
        // A rename that no later try would make is no reason to wait.
        {"a rename fails while the files are placed: what was moved aside comes back",
         [&](auto&, const fs::path& modules) {
             installModuleAs(modules, older, "m");
             writeFile(modules / "data.bin", "old companion");
             return Record();
         },
         5, true, 4, false, failedRenames("unpacked/m/m.so")},
        {"another version's library in modules is locked",
         [&](auto&, const fs::path& modules) {
             fs::copy_file(otherVersion, modules / "m.so");
             writeFile(modules / "data.bin", "old companion");
             return Record();
         },
         5, true, 3, false, locked(library), true},
        {"a held library, and the marker cannot be written whole: nothing is kept",
         [&](auto&, const fs::path& modules) {
             fs::copy_file(otherVersion, modules / "m.so");
             return Record();
         },
         5, true, 3, false,
         [&] {
             FileFaults faults = locked(library);
             faults.shortWritePath = "pending/m";
             return faults;
         }()},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        useTemporaryDirectory(scratch_ / ("tmp" + std::to_string(n++)));
        const fs::path downloads = downloadDirectory();
        fs::create_directories(downloads);
        fs::permissions(downloads, fs::perms::owner_all, fs::perm_options::replace);
        fs::remove_all(modules_);
        fs::create_directories(modules_);
        const Record record = row.arrange(downloads, modules_);
        useRecord(record);
        const auto before = contentsBelow(modules_);
        const fs::path partial = downloads / partialName(record.sha512e);
        const std::string served = record.path.substr(0, record.path.find('?'));

        std::optional<FaultyFiles> faulty;
        if (row.files.has_value())
            faulty.emplace(*row.files);

        EXPECT_EQ(installFor(page(0)), row.error);
        if (faulty.has_value()) {
            EXPECT_GT(faulty->injected().all(), 0) << "the fault never struck";
        }
        EXPECT_EQ(fs::exists(partial), row.archiveKept);
        const fs::path staging = stagingRoot(modules_.string());
        if (row.keptPending) {
            EXPECT_EQ(readFile(staging / "pending" / "m"), libraryDigest_);
            EXPECT_EQ(
                contentsBelow(staging / "unpacked" / "m"),
                (std::map<std::string, std::string>{{"m.so", readFile(testModule("full_table"))},
                                                    {"data.bin", noise(512 * 1024, 3)}}));
        } else {
            EXPECT_FALSE(fs::exists(staging / "unpacked" / "m"));
            EXPECT_FALSE(fs::exists(staging / "pending" / "m"));
        }
        EXPECT_FALSE(fs::exists(staging / "set-aside" / "m"));
        EXPECT_FALSE(fs::exists(staging / "journal" / "m"));
        const auto after = contentsBelow(modules_);
        if (row.error == 0) {
            EXPECT_EQ(after.at("m.so"), readFile(testModule("full_table")));
            EXPECT_EQ(after.at("data.bin"), noise(512 * 1024, 3));
        } else {
            EXPECT_TRUE(after == before) << "the modules directory changed";
        }
        EXPECT_EQ(wireCode(installedResult(checkInstalledModule("m"))), row.nextCheck);

        if (row.error == 0)
            continue;
        faulty.reset();
        const int again = row.files.has_value() ? 0 : row.error;
        const long afterFirst = server_->requestCount(served);
        EXPECT_EQ(installFor(page(1)), again);
        EXPECT_EQ(server_->requestCount(served) > afterFirst, row.downloadsAgain);
        if (again == 0) {
            EXPECT_EQ(readFile(modules_ / "m.so"), readFile(testModule("full_table")));
            EXPECT_EQ(readFile(modules_ / "data.bin"), noise(512 * 1024, 3));
            EXPECT_FALSE(fs::exists(staging / "pending" / "m")) << "a kept update is replaced";
            EXPECT_FALSE(fs::exists(staging / "unpacked" / "m"));
        }
    }
}

// The process ends while an install places the new version over the old:
// the old companion is then only in the set-aside folder. The next install
// first undoes that placing from its journal, so nothing old is lost, and
// then installs the module whole.
TEST_F(InstallWorker, TheNextInstallUndoesAPlacingACrashEnded) {
    installModuleAs(modules_, testModule("no_register"), "m");
    writeFile(modules_ / "data.bin", "old companion");
    useManifest("");
    const fs::path archive = scratch_ / "m.7z";
    writeFile(archive, archiveBytes_);
    const fs::path staging = stagingRoot(modules_.string());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The companion is placed; the process ends as the library would be.
        FaultyFiles faulty(crashAfterRenames(1, (modules_ / "").string()));
        installFromArchive(archive.string(), modules_.string(), "m");
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kCrashExitCode) << "the crash never came";
    EXPECT_EQ(readFile(modules_ / "data.bin"), noise(512 * 1024, 3));
    EXPECT_FALSE(fs::exists(modules_ / "m.so"));
    EXPECT_TRUE(fs::exists(staging / "journal" / "m"));
    const auto aside = contentsBelow(staging / "set-aside" / "m");
    EXPECT_EQ(aside.size(), 2u);
    EXPECT_EQ(aside.begin()->second, "old companion") << "the only copy";

    EXPECT_EQ(installFor(page(0)), 0);
    EXPECT_EQ(readFile(modules_ / "m.so"), readFile(testModule("full_table")));
    EXPECT_EQ(readFile(modules_ / "data.bin"), noise(512 * 1024, 3));
    EXPECT_FALSE(fs::exists(staging / "journal" / "m"));
    EXPECT_FALSE(fs::exists(staging / "set-aside" / "m"));
}

// A LOAD while an install runs joins it, whatever is on disk meanwhile.
TEST_F(InstallWorker, APageAskingDuringAnInstallJoinsIt) {
    EXPECT_FALSE(joinInstall("m", page(1)));
    useManifest("?delay=1000");
    ASSERT_TRUE(startInstall("m", modulesDirectory(), page(0)));
    EXPECT_TRUE(joinInstall("m", page(1)));
    EXPECT_EQ(completionError(eventsUntilCompletion(page(0))), 0);
    EXPECT_EQ(completionError(eventsUntilCompletion(page(1))), 0);
    EXPECT_FALSE(joinInstall("m", page(1)));
}

// A LOAD once the manifest has expired installs nothing: a missing or a
// damaged library answers as a module the manifest lacks, and no install
// starts; a library that agrees with the manifest still loads.
TEST_F(InstallWorker, AnExpiredManifestInstallsNothingButItsInstalledModulesLoad) {
    const std::int64_t now = std::time(nullptr);
    setManifestExpiry(now - 1);
    EXPECT_EQ(loadForConnection("m", page(0)).result, LoadResult::NotInManifest);
    EXPECT_FALSE(installRunning("m"));
    EXPECT_FALSE(fs::exists(modules_ / "m.so"));

    setManifestExpiry(now + 3600);
    EXPECT_EQ(installFor(page(0)), 0);
    const std::string library = readFile(modules_ / "m.so");
    std::string damaged = library;
    damaged.back() ^= 1;
    writeFile(modules_ / "m.so", damaged);

    setManifestExpiry(now - 1);
    EXPECT_EQ(loadForConnection("m", page(1)).result, LoadResult::NotInManifest);
    EXPECT_FALSE(installRunning("m"));
    EXPECT_EQ(readFile(modules_ / "m.so"), damaged);
    writeFile(modules_ / "m.so", library);
    EXPECT_EQ(loadForConnection("m", page(1)).result, LoadResult::Loaded);
}

}  // namespace
