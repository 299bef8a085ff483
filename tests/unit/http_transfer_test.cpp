/*
 * Tests fetchToMemory and downloadToFile against a VendorServer fixture whose URL queries (status,
 * nolength, cut, stall, delay, redirects, noranges, tohttp) shape each reply. One server, one
 * temporary downloads directory and one random archive are created once and shared by every test
 * in the suite. Each test starts with its target file removed. Results are compared as 0 for
 * success and 1 for failure, and a DownloadOutcome reports the HTTP status, the error text and the
 * restarted and tooLarge flags. Tests that shorten the transfer limits restore the defaults
 * through a scoped object.
 */
#include "net/http_transfer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "vendor_server.h"

using namespace launcher;

namespace {

using namespace std::chrono_literals;

// A fixed seed makes the bytes the same on every run, so a failing comparison can be reproduced.
// Each 32-bit generator value is narrowed to char, so only its low byte is kept.
std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(generator());
    return bytes;
}

// fetchToMemory's result and the body it left.
struct Fetched {
    int result;
    std::string body;
    // Records whether fetchToMemory left bytes null, a fact that is lost once the body is copied
    // into a std::string.
    bool bytesNull;
};

// Starts from an empty buffer and copies out whatever fetchToMemory left, even after a failure, so
// tests can check cut-off or error bodies. It then frees the bytes, so callers never clean up.
Fetched fetch(const std::string& url, long timeoutSeconds = 30) {
    ResponseBuffer buffer{nullptr, 0};
    int result = fetchToMemory(url.c_str(), &buffer, timeoutSeconds);
    // A null pointer is swapped for "" because building a string from null is undefined. This
    // relies on length being 0 whenever bytes is null.
    Fetched f{result, std::string(buffer.bytes == nullptr ? "" : buffer.bytes, buffer.length),
              buffer.bytes == nullptr};
    std::free(buffer.bytes);
    return f;
}

class HttpTransfer : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so paths that a test adds with put stay served for every
    // later test.
    static void SetUpTestSuite() {
        server = new VendorServer();
        downloads = freshTemporaryDirectory();
        // This gives 307200 bytes, which lies past the 70000-byte cut and the 5000-byte resume
        // points used below.
        archive = randomBytes(300 * 1024, 7);
        server->put("/online/win.json", manifestText);
        server->put("/empty.json", "");
        server->put("/m.7z", archive);
    }
    static void TearDownTestSuite() {
        delete server;
        std::filesystem::remove_all(downloads);
    }

    // Removing the target means a download left by an earlier test cannot pass as this test's
    // result.
    void SetUp() override {
        ASSERT_TRUE(server->running());
        target = downloads + "/m.7z";
        std::filesystem::remove(target);
    }

    // Downloads from the shared server into target. The defaults mean a fresh download from byte
    // 0, with no progress callback, an effectively unlimited size and no outcome.
    int download(const std::string& pathAndQuery, std::int64_t offset = 0,
                 DownloadProgress progress = nullptr, void* data = nullptr,
                 std::int64_t maxSize = kNoLimit, DownloadOutcome* outcome = nullptr) {
        return downloadToFile(server->url(pathAndQuery).c_str(), target.c_str(), offset, maxSize,
                              progress, data, outcome);
    }

    // This is 2^40 bytes, far more than any body the fixture serves.
    static constexpr std::int64_t kNoLimit = std::int64_t{1} << 40;

    static inline VendorServer* server = nullptr;
    static inline std::string downloads;
    static inline std::string archive;
    static inline const std::string manifestText = R"({"m": {"latest": "1.0.0"}})";
    // Set in SetUp to a per-test path inside downloads.
    std::string target;
};

// Only the body of a 200 or 206 is ever written: an error page is no part of
// an archive.
TEST_F(HttpTransfer, StatusDecidesTheResultAndWhichBodyIsKept) {
    // For a 200 both calls succeed. For a 206 only the file download succeeds. Every other status
    // fails both.
    struct Case {
        int status;
        int memoryResult;
        int fileResult;
    } cases[] = {{200, 0, 0}, {206, 1, 0}, {201, 1, 1}, {204, 1, 1},
                 {304, 1, 1}, {404, 1, 1}, {500, 1, 1}};
    for (const Case& c : cases) {
        std::string query = "?status=" + std::to_string(c.status);
        Fetched f = fetch(server->url("/online/win.json" + query));
        EXPECT_EQ(f.result, c.memoryResult) << c.status;
        // 204 and 304 replies carry no body. Every other status, even a failing 404 or 500, still
        // leaves the manifest text in the memory buffer.
        bool hasBody = c.status != 204 && c.status != 304;
        EXPECT_EQ(f.body, hasBody ? manifestText : "") << c.status;

        // A new download replaces whatever the file held before.
        writeWholeFile(target, std::string(400 * 1024, 'x'));
        DownloadOutcome outcome;
        // The 400 KiB of 'x' is longer than the archive, so any leftover tail would show. Success
        // must leave exactly the archive and failure an empty file.
        EXPECT_EQ(download("/m.7z" + query, 0, nullptr, nullptr, kNoLimit, &outcome), c.fileResult)
            << c.status;
        EXPECT_EQ(readWholeFile(target), c.fileResult == 0 ? archive : "") << c.status;
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.error.empty(), c.fileResult == 0) << outcome.error;
        if (c.fileResult != 0) {
            // The error text must contain the status number, for example "404" for a 404 reply.
            EXPECT_NE(outcome.error.find(std::to_string(c.status)), std::string::npos)
                << outcome.error;
        }
    }
}

TEST_F(HttpTransfer, FailuresSayWhy) {
    std::string error;
    ResponseBuffer buffer{nullptr, 0};
    EXPECT_EQ(fetchToMemory(server->url("/missing.json").c_str(), &buffer, 30, &error), 1);
    std::free(buffer.bytes);
    EXPECT_EQ(error, "HTTP status 404");

    // Nothing listens on port 1 of the loopback.
    DownloadOutcome outcome;
    EXPECT_EQ(downloadToFile("https://127.0.0.1:1/m.7z", target.c_str(), 0, kNoLimit, nullptr,
                             nullptr, &outcome),
              1);
    // Status 0 means no HTTP reply arrived at all, so the error comes from the connection attempt.
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.error.empty());
}

// The file never holds more than allowed, whether the server announces the
// length or not, and on a resume the bytes kept count too.
TEST_F(HttpTransfer, DownloadsStopAtTheirSizeLimit) {
    // This is 307200 bytes, from 300 * 1024.
    const std::int64_t whole = static_cast<std::int64_t>(archive.size());
    struct Case {
        const char* query;
        std::int64_t offset;
        std::int64_t maxSize;
        int result;
    } cases[] = {
        {"", 0, whole, 0},
        {"", 0, whole - 1, 1},
        {"?nolength=1", 0, whole - 1, 1},
        {"?nolength=1", 0, 1000, 1},
        {"", 5000, whole, 0},
        {"", 5000, whole - 1, 1},
        {"?noranges=1", 5000, whole - 1, 1},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.query) + " offset " + std::to_string(c.offset) +
                                 " limit " + std::to_string(c.maxSize);
        // The first offset bytes are written as the kept part. For example, offset 5000 with a
        // limit of whole - 1 fails, because 5000 kept bytes plus 302200 arriving bytes is 307200,
        // which exceeds 307199.
        writeWholeFile(target, archive.substr(0, static_cast<std::size_t>(c.offset)));
        DownloadOutcome outcome;
        EXPECT_EQ(download(std::string("/m.7z") + c.query, c.offset, nullptr, nullptr, c.maxSize,
                           &outcome),
                  c.result)
            << what;
        // tooLarge is set exactly when a case fails, since the only failure in this table is going
        // over the limit.
        EXPECT_EQ(outcome.tooLarge, c.result != 0) << what;
        // Even a failed download leaves at most maxSize bytes, so writing stops at the limit
        // rather than after it.
        EXPECT_LE(static_cast<std::int64_t>(readWholeFile(target).size()), c.maxSize) << what;
        if (c.result == 0) {
            EXPECT_EQ(readWholeFile(target), archive) << what;
        } else {
            EXPECT_NE(outcome.error.find("bytes allowed"), std::string::npos) << outcome.error;
        }
    }
}

TEST_F(HttpTransfer, ManifestRepliesAreCapped) {
    // A reply of exactly kMaxReplyBytes succeeds, while one byte more fails.
    const std::string atCap = randomBytes(kMaxReplyBytes, 5);
    server->put("/cap.json", atCap);
    server->put("/over.json", atCap + "x");
    Fetched f = fetch(server->url("/cap.json"));
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.body, atCap);

    std::string error;
    ResponseBuffer buffer{nullptr, 0};
    // nolength removes the announced length, so the cap has to be enforced while reading. Any
    // partial buffer stays within the cap.
    EXPECT_EQ(fetchToMemory(server->url("/over.json?nolength=1").c_str(), &buffer, 30, &error), 1);
    EXPECT_LE(buffer.length, kMaxReplyBytes);
    std::free(buffer.bytes);
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}

TEST_F(HttpTransfer, EmptyBodyIsASuccessWithNothingAllocated) {
    // An empty 200 body counts as a success with bytes still null, not a zero-length allocation.
    Fetched f = fetch(server->url("/empty.json"));
    EXPECT_EQ(f.result, 0);
    EXPECT_TRUE(f.bytesNull);
    EXPECT_EQ(f.body, "");
}

TEST_F(HttpTransfer, ThreeRedirectsAreFollowedAndAFourthFails) {
    for (int redirects : {1, 3, 4}) {
        std::string query = "?redirects=" + std::to_string(redirects);
        // Up to three redirects succeed and a fourth fails, the same for fetch and download.
        int expected = redirects <= 3 ? 0 : 1;
        Fetched f = fetch(server->url("/online/win.json" + query));
        EXPECT_EQ(f.result, expected) << redirects;
        EXPECT_EQ(download("/m.7z" + query), expected) << redirects;
        if (expected == 0) {
            EXPECT_EQ(f.body, manifestText);
            EXPECT_EQ(readWholeFile(target), archive);
        }
    }
}

TEST_F(HttpTransfer, ManifestFetchStaysOnHttps) {
    // The fixture answers the redirect target over plain http, so only the
    // protocol rule can refuse it.
    EXPECT_EQ(fetch(server->url("/online/win.json?tohttp=1")).result, 1);
    // downloadToFile follows the same redirect to plain http; only fetchToMemory refuses it.
    EXPECT_EQ(download("/m.7z?tohttp=1"), 0);
    EXPECT_EQ(readWholeFile(target), archive);

    std::string local = "file://" + server->root() + "/m.7z";
    EXPECT_EQ(fetch(local).result, 1);
    EXPECT_EQ(downloadToFile(local.c_str(), target.c_str(), 0, kNoLimit, nullptr, nullptr), 1);
    EXPECT_EQ(readWholeFile(target), "");
}

TEST_F(HttpTransfer, CertificateAndHostNameAreVerified) {
    // The endpoint's own identity is issued by the trusted CA but names only
    // "localhost".
    VendorServer localhostOnly(testPkiFile("identity.pem"));
    ASSERT_TRUE(localhostOnly.running());
    localhostOnly.put("/online/win.json", manifestText);
    EXPECT_EQ(fetch(localhostOnly.url("/online/win.json", "localhost")).result, 0);
    EXPECT_EQ(fetch(localhostOnly.url("/online/win.json", "127.0.0.1")).result, 1);

    // Without its intermediate the server's certificate leads to no trusted CA.
    std::string pem = readWholeFile(testPkiFile("vendor.pem"));
    const std::string endMarker = "-----END CERTIFICATE-----\n";
    std::string leafOnlyFile = localhostOnly.root() + "/leaf-only.pem";
    // Only the first PEM block, through its END marker, is kept; every later certificate in the
    // file is dropped.
    writeWholeFile(leafOnlyFile, pem.substr(0, pem.find(endMarker) + endMarker.size()));
    VendorServer leafOnly(leafOnlyFile);
    ASSERT_TRUE(leafOnly.running());
    leafOnly.put("/m.7z", archive);
    EXPECT_EQ(downloadToFile(leafOnly.url("/m.7z").c_str(), target.c_str(), 0, kNoLimit, nullptr,
                             nullptr),
              1);
}

TEST_F(HttpTransfer, BodyWithoutLengthOrCutShort) {
    Fetched whole = fetch(server->url("/m.7z?nolength=1"));
    EXPECT_EQ(whole.result, 0);
    EXPECT_EQ(whole.body, archive);

    // cut=1000 ends the reply after 1000 bytes. The fetch fails, but the bytes that arrived stay
    // in the buffer.
    Fetched cut = fetch(server->url("/m.7z?cut=1000"));
    EXPECT_EQ(cut.result, 1);
    EXPECT_EQ(cut.body, archive.substr(0, 1000));
}

struct ProgressSeen {
    // A value of -1 means nothing has been reported yet.
    std::int64_t total = -1;
    std::int64_t now = -1;
    // A value of -1 disables aborting; any value of 0 or more aborts once now exceeds it.
    std::int64_t abortAfter = -1;
};

int recordProgress(void* data, std::int64_t now, std::int64_t total) {
    auto* seen = static_cast<ProgressSeen*>(data);
    seen->total = total;
    seen->now = now;
    // A non-zero return asks the transfer to stop. With abortAfter at 1, the first report past
    // byte 1 stops it.
    return seen->abortAfter >= 0 && now > seen->abortAfter ? 1 : 0;
}

TEST_F(HttpTransfer, InterruptedDownloadResumesFromTheFileLength) {
    // The transfer breaks after 70000 bytes, fails, and leaves those bytes in the file.
    EXPECT_EQ(download("/m.7z?cut=70000"), 1);
    std::string partial = readWholeFile(target);
    ASSERT_EQ(partial, archive.substr(0, 70000));

    // The progress counts are the file's, the kept part included.
    ProgressSeen seen;
    // The resume offset is simply the current file length.
    EXPECT_EQ(download("/m.7z", static_cast<std::int64_t>(partial.size()), recordProgress, &seen),
              0);
    EXPECT_EQ(readWholeFile(target), archive);
    EXPECT_EQ(seen.total, static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(seen.now, seen.total);
}

TEST_F(HttpTransfer, ProgressFunctionCanAbortAndKeepsWhatArrived) {
    // Large enough that the first report comes well before the end.
    const std::string large = randomBytes(8 << 20, 9);
    server->put("/large.7z", large);
    ProgressSeen seen;
    // Aborts on the first report of more than one byte.
    seen.abortAfter = 1;
    EXPECT_EQ(download("/large.7z", 0, recordProgress, &seen), 1);
    std::string partial = readWholeFile(target);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), large.size());
    // What stays on disk is an exact prefix of the served file.
    EXPECT_EQ(partial, large.substr(0, partial.size()));
}

// A server that ignores the range sends the whole archive, which then
// replaces the file; an error answer leaves the kept part as it was.
TEST_F(HttpTransfer, ResumeAnsweredWithTheWholeBodyStartsTheFileAgain) {
    const std::string partial = archive.substr(0, 5000);
    struct Case {
        const char* query;
        int result;
        // Set when the server answered the resume with the whole body, so the file was started
        // again from byte 0.
        bool restarted;
        const char* file;  // "archive" or "partial"
    } cases[] = {
        {"", 0, false, "archive"},
        {"?noranges=1", 0, true, "archive"},
        {"?status=200", 0, true, "archive"},
        {"?status=404", 1, false, "partial"},
    };
    for (const Case& c : cases) {
        writeWholeFile(target, partial);
        ProgressSeen seen;
        DownloadOutcome outcome;
        EXPECT_EQ(download(std::string("/m.7z") + c.query, 5000, recordProgress, &seen, kNoLimit,
                           &outcome),
                  c.result)
            << c.query;
        EXPECT_EQ(outcome.restarted, c.restarted) << c.query;
        EXPECT_EQ(readWholeFile(target), std::string(c.file) == "archive" ? archive : partial)
            << c.query;
        if (c.result == 0) {
            // Whether resumed or restarted, the final progress count equals the whole archive
            // size, 307200.
            EXPECT_EQ(seen.now, static_cast<std::int64_t>(archive.size())) << c.query;
        }
    }

    // A complete file asks for a range past the end: 416, nothing written.
    writeWholeFile(target, archive);
    DownloadOutcome outcome;
    EXPECT_EQ(download("/m.7z", static_cast<std::int64_t>(archive.size()), nullptr, nullptr,
                       kNoLimit, &outcome),
              1);
    // A 416 fails the download and leaves the complete file untouched.
    EXPECT_EQ(outcome.status, 416);
    EXPECT_EQ(readWholeFile(target), archive);
}

TEST_F(HttpTransfer, ResumesPastTwoGibibytes) {
    // Sparse files on both sides: only the tail holds data.
    const std::int64_t tailStart = std::int64_t{1} << 31;
    const std::string tail = randomBytes(100, 11);
    {
        std::filesystem::path served = server->root() + "/big.7z";
        std::ofstream out(served, std::ios::binary);
        // Seeking past the end leaves a hole, so the served file is 2^31 + 100 bytes long while
        // holding only 100 bytes of data.
        out.seekp(tailStart);
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    }
    {
        std::ofstream out(target, std::ios::binary);
        out.seekp(tailStart);
        out.write(tail.data(), 4);
    }
    // The resume starts at 2^31 + 4, so only the last 96 bytes of the tail travel.
    EXPECT_EQ(download("/big.7z", tailStart + 4), 0);
    EXPECT_EQ(std::filesystem::file_size(target), static_cast<std::uintmax_t>(tailStart + 100));
    std::ifstream in(target, std::ios::binary);
    in.seekg(tailStart);
    std::string written(100, '\0');
    in.read(written.data(), 100);
    EXPECT_EQ(written, tail);
    std::filesystem::remove(server->root() + "/big.7z");
}

// Shorter limits for one test.
class TransferLimitsForTest {
  public:
    // Applies the limits on construction and restores kDefaultTransferLimits on destruction, even
    // when an assertion ends the test early.
    explicit TransferLimitsForTest(TransferLimits limits) { setTransferLimits(limits); }
    ~TransferLimitsForTest() { setTransferLimits(kDefaultTransferLimits); }
};

// Ends a transfer that nothing else ends, so that the test itself ends.
int abortAfterHalfAMinute(void* data, std::int64_t, std::int64_t) {
    // data points to the test's start time, and the function returns 1 once 30 s have passed since
    // then.
    auto* start = static_cast<std::chrono::steady_clock::time_point*>(data);
    return std::chrono::steady_clock::now() - *start > 30s ? 1 : 0;
}

// A stall is measured over the last few seconds of the transfer, so it ends a
// few seconds after the stall time; a transfer without the limits runs until
// the test's own half-minute guard or time limit.
constexpr auto kWellInsideTheGuard = 15s;

TEST_F(HttpTransfer, AServerThatStopsSendingIsGivenUpAndWhatArrivedStays) {
    // These shortened limits are what must end the stall below.
    TransferLimitsForTest limits({5, 1});
    auto start = std::chrono::steady_clock::now();
    // stall=70000 sends 70000 bytes and then stops sending. abortAfterHalfAMinute is only a
    // backstop.
    EXPECT_EQ(download("/m.7z?stall=70000", 0, abortAfterHalfAMinute, &start), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellInsideTheGuard);
    EXPECT_EQ(readWholeFile(target), archive.substr(0, 70000));
    // Resumes from the 70000 bytes that stayed in the file.
    EXPECT_EQ(download("/m.7z", 70000), 0);
    EXPECT_EQ(readWholeFile(target), archive);

    // The manifest fetch too, here with a server that never answers.
    start = std::chrono::steady_clock::now();
    // The fetch's own 30 s timeout lies beyond the 15 s bound, so only the transfer limits can end
    // it in time.
    EXPECT_EQ(fetch(server->url("/online/win.json?delay=60000"), 30).result, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellInsideTheGuard);
}

TEST_F(HttpTransfer, AServerThatNeverCompletesTheHandshakeIsGivenUp) {
    // Accepted by the kernel, never read: the TLS handshake never ends.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes TCP connections into the backlog even though accept is never called.
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url =
        "https://localhost:" + std::to_string(ntohs(address.sin_port)) + "/online/win.json";

    // Only the connect limit is short, so only it can end these.
    TransferLimitsForTest limits({1, 60});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(url, 30).result, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellInsideTheGuard);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        downloadToFile(url.c_str(), target.c_str(), 0, kNoLimit, abortAfterHalfAMinute, &start), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellInsideTheGuard);
    // The listener stays open until the end, so the connection stays pending the whole time.
    close(listener);
}

TEST_F(HttpTransfer, TimeLimitCoversTheWholeTransferWithRedirects) {
    // A 1500 ms delay against a 1-second limit fails.
    EXPECT_EQ(fetch(server->url("/online/win.json?delay=1500"), 1).result, 1);
    // Each hop is well inside the limit; together they are not.
    std::string chain = server->url("/online/win.json?redirects=2&delay=500");
    EXPECT_EQ(fetch(chain, 1).result, 1);
    EXPECT_EQ(fetch(chain, 30).result, 0);
}

}  // namespace
