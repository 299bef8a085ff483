#include "install/install_worker.h"

#include <json/value.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "endpoint/install_subscribers.h"
#include "install/extract_archive.h"
#include "install/sha512_file.h"
#include "manifest/http_transfer.h"
#include "manifest/manifest_fetch.h"
#include "manifest/manifest_lookup.h"
#include "platform/platform.h"
#include "protocol/json_text.h"

std::map<std::string, std::thread> InstallThreads;

namespace {

// Guards InstallThreads, and makes "subscribe, then start unless running" and
// "publish the completion, clear the subscribers, forget the thread" exclusive
// of each other. Taken before the subscribers mutex.
std::mutex installThreadsMutex;

constexpr std::size_t kMaxPath = 1024;

std::string loadEvent(Json::Value event) {
    event["act"] = "LOAD";
    event["result"] = 2;
    return toJsonText(event);
}

// Whatever the outcome, subscribers hear it once, last.
void completeInstall(const std::string& name, int error, bool threadRecorded) {
    Json::Value event(Json::objectValue);
    event["error"] = error;
    std::string text = loadEvent(event);
    std::lock_guard guard(installThreadsMutex);
    publishToSubscribers(name, text.c_str());
    clearSubscribers(name);
    if (!threadRecorded)
        return;
    auto it = InstallThreads.find(name);
    if (it != InstallThreads.end()) {
        it->second.detach();
        InstallThreads.erase(it);
    }
}

std::int64_t existingSize(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return 0;
    std::int64_t size = 0;
    if (fseeko(file, 0, SEEK_END) == 0)
        size = ftello(file);
    std::fclose(file);
    return size < 0 ? 0 : size;
}

int install(const std::string& name) {
    std::string directory = platform::temporaryDirectory();
    if (directory.empty())
        return NoTemporaryDirectory;
    if (directory.size() + name.size() >= kMaxPath)
        return TemporaryPathTooLong;
    std::string archive = directory + name;

    std::string url = manifestInstallUrl(name);
    std::int64_t expectedSize = manifestSize(name);
    std::int64_t size = existingSize(archive);
    std::string digest = manifestSha512e(name);

    bool complete = expectedSize != 0 && size == expectedSize &&
                    fileMatchesSha512(archive.c_str(), digest.c_str());
    if (!complete) {
        InstallProgress progress{name, size < expectedSize ? size : 0, 0};
        long status = 0;
        if (downloadToFile(url.c_str(), archive.c_str(), progress.resumeOffset,
                           reportDownloadProgress, &progress, &status) != 0) {
            // A fresh download answered with an error page holds that page,
            // not the start of the archive: resuming from it could only fail.
            if (progress.resumeOffset == 0 && status != 0)
                platform::deleteFile(archive.c_str());
            return DownloadFailed;
        }
        if (!fileMatchesSha512(archive.c_str(), digest.c_str())) {
            platform::deleteFile(archive.c_str());
            return ArchiveDigestMismatch;
        }
    }
    // A failed extraction keeps the archive: the next install extracts it
    // again without downloading.
    std::string modules = moduleRoot();
    if (extractArchive(archive.c_str(), modules.c_str(), modules.size()) != 0)
        return ExtractionFailed;
    platform::deleteFile(archive.c_str());
    return InstallOk;
}

}  // namespace

void installModule(std::string name) {
    completeInstall(name, install(name), true);
}

void startInstall(const std::string& name, ConnectionHandle connection) {
    std::unique_lock guard(installThreadsMutex);
    subscribeToInstall(name, connection);
    if (InstallThreads.count(name) != 0)
        return;
    try {
        InstallThreads.emplace(name, std::thread(installModule, name));
    } catch (const std::system_error&) {
        // No thread: the subscribers still get an ending, and nothing is left
        // recorded to block the next attempt.
        guard.unlock();
        completeInstall(name, DownloadFailed, false);
    }
}

int reportDownloadProgress(void* context, std::int64_t expectedTotal, std::int64_t received,
                           std::int64_t, std::int64_t) {
    if (expectedTotal == 0 && received == 0)
        return 0;
    auto* progress = static_cast<InstallProgress*>(context);
    if (progress == nullptr || received <= progress->lastReported)
        return 0;
    progress->lastReported = received;
    Json::Value event(Json::objectValue);
    event["size"] = Json::Int64(progress->resumeOffset + received);
    event["total"] = Json::Int64(progress->resumeOffset + expectedTotal);
    publishToSubscribers(progress->moduleName, loadEvent(event).c_str());
    return 0;
}
