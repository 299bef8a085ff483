#include "manifest/manifest_fetch.h"
#include "manifest/manifest_fetch_test_hooks.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <thread>

#include "base/diagnostic_log.h"
#include "base/json_text.h"
#include "base/mutex.h"
#include "build_settings.h"
#include "manifest/manifest_freshness.h"
#include "manifest/manifest_trust.h"
#include "manifest/module_manifest.h"
#include "net/http_transfer.h"

namespace launcher {

const char manifestUrl[] = LAUNCHER_MANIFEST_URL;

namespace {

constexpr long fetchTimeoutSeconds = 30;

// The first fetch of a process waits this long: loading the HTTP library and
// its own TLS handshake take tens of milliseconds of CPU, which would compete
// with the endpoint's start and a page's first handshake (on two cores, the
// first connection came 40-60 ms later with the fetch at once).
constexpr std::chrono::milliseconds firstFetchDelay{100};

struct ManifestState {
    std::atomic<bool> loaded{false};
    // Guards fetchThread, installDirectory and url. Held from the test in
    // startManifestFetch to the record of the new thread, so two starts cannot
    // both pass the test and the thread cannot look for itself too early.
    Mutex mutex;
    std::thread fetchThread GUARDED_BY(mutex);
    // Mirrors fetchThread.joinable() for the lock-free readiness read.
    std::atomic<bool> fetching{false};
    std::string installDirectory GUARDED_BY(mutex);
    const char* url GUARDED_BY(mutex) = nullptr;
};

// Never destroyed: a detached fetch may still run while the process ends.
ManifestState& state() {
    static auto* instance = new ManifestState;
    return *instance;
}

void releaseFetchThread(ManifestState& s) REQUIRES(s.mutex) {
    s.fetchThread.detach();
    s.fetching = false;
}

// Body of the fetch thread: fetch, parse and publish on success, then forget
// the thread.
void runManifestFetch(const char* url, std::chrono::steady_clock::time_point notBefore) {
    std::this_thread::sleep_until(notBefore);
    ResponseBuffer buffer{nullptr, 0};
    bool published = false;
    std::string error;
    bool fetched = fetchToMemory(url, &buffer, fetchTimeoutSeconds, &error) == 0;
    std::int64_t expires = std::numeric_limits<std::int64_t>::max();
    // A refused signature is logged where it is checked.
    if (fetched && manifestSignatureAccepted(url, buffer.bytes, buffer.length, expires)) {
        auto document = std::make_shared<Json::Value>();
        if (parseJsonText(buffer.bytes, buffer.length, *document)) {
            // Before the document: whoever finds it finds its expiry too.
            setManifestExpiry(expires);
            publishManifest(std::move(document));
            published = true;
            logDiagnostic(std::string("manifest: loaded from ") + url);
        } else {
            logDiagnostic(std::string("manifest: what ") + url + " sent is not JSON");
        }
    } else if (!fetched) {
        logDiagnostic(std::string("manifest: fetching ") + url + " failed: " + error);
    }
    std::free(buffer.bytes);

    ManifestState& s = state();
    MutexLock lock(s.mutex);
    // Loaded and the record let go of in one step: whoever sees the manifest
    // loaded finds no fetch still recorded.
    if (published)
        s.loaded = true;
    // After stopManifestFetch the record is gone, or belongs to a later fetch.
    if (s.fetchThread.joinable() && s.fetchThread.get_id() == std::this_thread::get_id())
        releaseFetchThread(s);
}

}  // namespace

void startManifestFetch(const std::string& installDirectory, const char* url) {
    ManifestState& s = state();
    // An expired manifest is as good as none: a fetch may replace it.
    if (s.loaded && !manifestExpiredNow())
        return;
    MutexLock lock(s.mutex);
    if ((s.loaded && !manifestExpiredNow()) || s.fetchThread.joinable())
        return;
    s.installDirectory = installDirectory;
    s.url = url;
    static std::atomic<bool> started{false};
    auto notBefore = std::chrono::steady_clock::now();
    if (!started.exchange(true))
        notBefore += firstFetchDelay;
    try {
        s.fetchThread = std::thread(runManifestFetch, url, notBefore);
        s.fetching = true;
    } catch (const std::exception&) {
        // No thread: nothing runs, and readiness says so.
    }
}

void refetchManifest() {
    std::string installDirectory;
    const char* url;
    {
        ManifestState& s = state();
        MutexLock lock(s.mutex);
        installDirectory = s.installDirectory;
        url = s.url != nullptr ? s.url : manifestUrl;
    }
    startManifestFetch(installDirectory, url);
}

int manifestReadiness() {
    ManifestState& s = state();
    // fetching first: loaded never goes back, so a false pair read in this
    // order was true at one moment, even while a fetch ends in between.
    bool fetching = s.fetching;
    if (s.loaded && !manifestExpiredNow())
        return 1;
    return fetching ? 0 : -1;
}

void stopManifestFetch() {
    ManifestState& s = state();
    MutexLock lock(s.mutex);
    if (s.fetchThread.joinable())
        releaseFetchThread(s);
}

std::string installDirectoryOfFetch() {
    ManifestState& s = state();
    MutexLock lock(s.mutex);
    return s.installDirectory;
}

void forgetManifest() {
    ManifestState& s = state();
    MutexLock lock(s.mutex);
    s.loaded = false;
    s.installDirectory.clear();
    s.url = nullptr;
    clearManifestExpiry();
    publishManifest(nullptr);
}

}  // namespace launcher
