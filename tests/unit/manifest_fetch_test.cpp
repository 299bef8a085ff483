#include "manifest/manifest_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manifest/manifest_fetch_test_hooks.h"
#include "manifest/manifest_lookup.h"
#include "vendor_server.h"

using namespace launcher;

namespace {

using namespace std::chrono_literals;

const std::string manifestText =
    R"({"m": {"latest": "1.0.0", "versions": {"1.0.0": {"install": "https://h/m.7z"}}}})";

// startManifestFetch wants an address that outlives any fetch thread: the
// texts are kept, reachable, for the life of the process.
const char* lasting(const std::string& text) {
    static auto* kept = new std::deque<std::string>;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return kept->emplace_back(text).c_str();
}

// Readiness once the running fetch, if any, has ended; 0 if it never does.
int settledReadiness() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (manifestReadiness() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return manifestReadiness();
}

class ManifestFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        settledReadiness();
        forgetManifest();
        ASSERT_TRUE(server.running());
    }
    void TearDown() override {
        settledReadiness();
        forgetManifest();
    }

    // Starts a fetch of path with knobs; readiness is 0 at once, and the
    // settled readiness is returned.
    int fetchAndSettle(const std::string& pathAndQuery) {
        startManifestFetch("/dir", lasting(server.url(pathAndQuery)));
        EXPECT_EQ(manifestReadiness(), 0) << pathAndQuery;
        return settledReadiness();
    }

    VendorServer server;
};

TEST_F(ManifestFetch, ReadinessFollowsTheFetchAndOnlyAWholeManifestIsUsed) {
    const struct {
        bool served;  // false: no such file (404)
        std::string body;
        int readiness;
        bool mListed;
    } cases[] = {
        {true, manifestText, 1, true},
        {true, "[1, 2]", 1, false},
        {false, "", -1, false},
        {true, "<html><body>Service unavailable</body></html>", -1, false},
        {true, "", -1, false},
        {true, R"({"m": {}, "m": {}})", -1, false},
        // Complete, then stray characters: refused whole.
        {true, manifestText + " x", -1, false},
    };
    for (const auto& c : cases) {
        std::string text = c.served ? c.body : "(404)";
        forgetManifest();
        std::filesystem::remove(server.root() + "/online/win.json");
        if (c.served)
            server.put("/online/win.json", c.body);
        EXPECT_EQ(fetchAndSettle("/online/win.json?delay=300"), c.readiness) << text;
        EXPECT_EQ(moduleInManifest("m"), c.mListed) << text;
        EXPECT_EQ(installDirectoryOfFetch(), "/dir");
    }
}

TEST_F(ManifestFetch, NestingBeyondTheReaderLimitIsAFailedParse) {
    server.put("/online/win.json", std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_EQ(fetchAndSettle("/online/win.json"), -1);
}

TEST_F(ManifestFetch, FetchesAgainOnlyAfterAFailure) {
    const std::string path = "/online/win.json";
    EXPECT_EQ(fetchAndSettle(path + "?status=500"), -1);
    EXPECT_EQ(server.requestCount(path), 1);

    server.put(path, manifestText);
    EXPECT_EQ(fetchAndSettle(path), 1);
    EXPECT_EQ(server.requestCount(path), 2);

    // Loaded is final: a newer manifest is neither fetched nor seen.
    server.put(path, R"({"other": {}})");
    startManifestFetch("/dir", lasting(server.url(path)));
    EXPECT_EQ(manifestReadiness(), 1);
    EXPECT_EQ(server.requestCount(path), 2);
    EXPECT_TRUE(moduleInManifest("m"));
    EXPECT_FALSE(moduleInManifest("other"));
}

TEST_F(ManifestFetch, ConcurrentStartsMakeOneFetch) {
    const std::string path = "/online/win.json";
    server.put(path, manifestText);
    const char* url = lasting(server.url(path + "?delay=500"));
    std::atomic<int> waiting{16};
    std::vector<std::thread> starters;
    for (int i = 0; i < 16; ++i) {
        starters.emplace_back([&] {
            --waiting;
            while (waiting > 0)
                std::this_thread::yield();
            startManifestFetch("/dir", url);
            EXPECT_NE(manifestReadiness(), -1);
        });
    }
    for (std::thread& t : starters)
        t.join();
    EXPECT_EQ(settledReadiness(), 1);
    EXPECT_EQ(server.requestCount(path), 1);
}

TEST_F(ManifestFetch, AFetchThatFailsAtOnceStillForgetsItsThread) {
    // Refused before any connection: the thread reaches its last step while
    // its starter may still be recording it.
    const char* plainHttp = lasting("http://127.0.0.1:1/online/win.json");
    for (int i = 0; i < 200; ++i) {
        startManifestFetch("/dir", plainHttp);
        ASSERT_EQ(settledReadiness(), -1) << "round " << i;
    }
}

TEST_F(ManifestFetch, StopLetsTheFetchRunOnWithoutItsRecord) {
    server.put("/online/win.json", manifestText);
    startManifestFetch("/dir", lasting(server.url("/missing.json?delay=300")));
    stopManifestFetch();
    EXPECT_EQ(manifestReadiness(), -1);

    // A later fetch keeps its record when the let-go one ends first.
    startManifestFetch("/dir", lasting(server.url("/online/win.json?delay=2000")));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(manifestReadiness(), 0);
    EXPECT_EQ(settledReadiness(), 1);
}

}  // namespace
