#include "install/install_worker.h"

#include <json/value.h>

#include <limits>
#include <map>
#include <system_error>

#include "base/diagnostic_log.h"
#include "base/json_text.h"
#include "base/mutex.h"
#include "endpoint/install_subscribers.h"
#include "install/extract_archive.h"
#include "install/install_worker_test_hooks.h"
#include "install/installed_check.h"
#include "install/sha512_file.h"
#include "install/staged_install.h"
#include "manifest/manifest_lookup.h"
#include "net/http_transfer.h"
#include "platform/file_calls.h"
#include "platform/platform.h"

namespace launcher {

namespace {

// Guards installThreads and the thread starter, and makes "subscribe, then start unless running"
// and "publish the completion, clear the subscribers, forget the thread" exclusive of each other.
// Taken before the subscribers mutex.
Mutex installThreadsMutex;

// Module name -> its running install thread; at most one per name.
std::map<std::string, std::thread> installThreads GUARDED_BY(installThreadsMutex);

// Module name -> the manifest record (its version and digests) whose archive
// held the wrong library: that record is never downloaded again.
std::map<std::string, std::string> wrongArchives GUARDED_BY(installThreadsMutex);

constexpr std::size_t kMaxPath = 1024;

std::string loadEvent(Json::Value event) {
    event["act"] = "LOAD";
    event["result"] = wireCode(LoadResult::Installing);
    return toJsonText(event);
}

// Whatever the outcome, subscribers hear it once, last. Called with the
// install-threads mutex held, so no page can subscribe in between and lose
// its subscription to an install that has not started yet.
void completeInstallLocked(const std::string& name, const std::string& completion,
                           bool threadRecorded) REQUIRES(installThreadsMutex) {
    publishToSubscribers(name, completion.c_str());
    clearSubscribers(name);
    if (!threadRecorded)
        return;
    auto it = installThreads.find(name);
    if (it != installThreads.end()) {
        it->second.detach();
        installThreads.erase(it);
    }
}

std::string completionEvent(InstallError error) {
    Json::Value event(Json::objectValue);
    event["error"] = wireCode(error);
    return loadEvent(event);
}

// Without following a link: a link is no archive.
std::int64_t existingSize(const std::string& path) {
    std::int64_t size = platform::fileCalls().regularFileSize(path.c_str());
    return size < 0 ? 0 : size;
}

std::thread startInstallModuleThread(const std::string& name, const std::string& modules) {
    return std::thread(installModule, name, modules);
}

// What the download's callbacks report with and add to.
struct InstallProgress {
    const std::string& moduleName;
    std::int64_t lastReported;
    Sha512Stream& digest;
};

// The archive's digest grows with the file, so it need not be read again.
void digestWritten(void* context, std::int64_t fileOffset, const char* bytes, std::size_t count) {
    auto* progress = static_cast<InstallProgress*>(context);
    if (fileOffset == 0)
        progress->digest.restart();
    progress->digest.add(bytes, count);
}

// Publishes a progress event whenever the file's length has changed (it
// drops when a server answers a resume with the whole archive). A newer one
// replaces one still queued, so pages get at most one per delivery tick.
int reportDownloadProgress(void* context, std::int64_t fileBytes, std::int64_t expectedBytes) {
    auto* progress = static_cast<InstallProgress*>(context);
    if (progress == nullptr || fileBytes == progress->lastReported)
        return 0;
    progress->lastReported = fileBytes;
    Json::Value event(Json::objectValue);
    event["size"] = Json::Int64(fileBytes);
    event["total"] = Json::Int64(expectedBytes);
    publishProgressToSubscribers(progress->moduleName, loadEvent(event).c_str());
    return 0;
}

// "install NAME: what".
void logStep(const std::string& name, const std::string& what) {
    logDiagnostic("install " + name + ": " + what);
}

// The part of a partial archive's file name that ties it to one archive: a
// partial file of another version is never resumed into this one.
constexpr std::size_t kDigestTagLength = 32;
std::string digestTag(const std::string& digest) {
    std::string tag = digest.substr(0, kDigestTagLength);
    bool hex = tag.size() == kDigestTagLength &&
               tag.find_first_not_of("0123456789abcdef") == std::string::npos;
    return hex ? tag : "unverifiable";
}

// One download attempt, logged; digest ends up with the file's digest when
// it succeeds (and the kept part could be read).
int download(const std::string& name, const std::string& url, const std::string& archive,
             std::int64_t resumeOffset, std::int64_t maxSize, Sha512Stream& digest,
             DownloadOutcome& outcome) {
    if (diagnosticLogOn())
        logStep(name,
                (resumeOffset == 0 ? std::string("download starts")
                                   : "download resumes at byte " + std::to_string(resumeOffset)) +
                    ", at most " + std::to_string(maxSize) + " bytes in all, into " + archive);
    digest.restart();
    if (resumeOffset != 0)
        digest.addFilePrefix(archive.c_str(), resumeOffset);
    InstallProgress progress{name, resumeOffset, digest};
    return downloadToFile(url.c_str(), archive.c_str(), resumeOffset, maxSize,
                          reportDownloadProgress, &progress, &outcome, digestWritten);
}

InstallError install(const std::string& name, const std::string& modules) {
    std::string directory = downloadDirectory();
    if (directory.empty()) {
        logStep(name, "no temporary directory");
        return InstallError::NoTemporaryDirectory;
    }
    if (directory.size() + name.size() + 1 + kDigestTagLength >= kMaxPath) {
        logStep(name, "the download path would be too long: " + directory);
        return InstallError::TemporaryPathTooLong;
    }
    // Anything else there (a link, someone else's directory, one open to
    // others) is left alone, and nothing is written anywhere.
    if (!platform::fileCalls().makePrivateDirectory(
            directory.substr(0, directory.size() - 1).c_str())) {
        logStep(name, "the download directory " + directory +
                          " cannot be made, or is not the user's alone");
        return InstallError::DownloadFailed;
    }
    std::string digest = manifestSha512e(name);
    std::string archive = directory + name + "." + digestTag(digest);

    std::string url = manifestInstallUrl(name);
    std::int64_t expectedSize = manifestSize(name);
    // Without a size in the manifest the archive is bounded only by what a
    // size there could say.
    std::int64_t maxSize =
        expectedSize > 0 ? expectedSize : std::numeric_limits<std::int32_t>::max();
    std::int64_t size = existingSize(archive);

    bool complete = expectedSize != 0 && size == expectedSize &&
                    fileMatchesSha512(archive.c_str(), digest.c_str());
    if (!complete) {
        std::int64_t resumeOffset = size < expectedSize ? size : 0;
        DownloadOutcome outcome;
        Sha512Stream digestSoFar;
        int failed = download(name, url, archive, resumeOffset, maxSize, digestSoFar, outcome);
        // A range past what the server has (the file was never its archive):
        // once from the start.
        if (failed != 0 && outcome.status == 416 && resumeOffset != 0)
            failed = download(name, url, archive, 0, maxSize, digestSoFar, outcome);
        if (failed != 0) {
            // Bytes past the size are never kept; neither is a new file that
            // got nothing but an error status.
            bool discard = outcome.tooLarge || (existingSize(archive) == 0);
            if (discard)
                platform::fileCalls().deleteFile(archive.c_str());
            logStep(name, "download failed: " + outcome.error +
                              (discard ? "; nothing kept" : "; what arrived is kept"));
            return InstallError::DownloadFailed;
        }
        logStep(name, "download done, HTTP status " + std::to_string(outcome.status) +
                          (outcome.restarted ? ", the whole archive anew" : ""));
        if (!digestSoFar.matches(digest.c_str())) {
            logStep(name, "the archive's SHA-512 differs from the manifest's; archive deleted");
            platform::fileCalls().deleteFile(archive.c_str());
            return InstallError::ArchiveDigestMismatch;
        }
        logStep(name, "archive verified");
    } else {
        logStep(name, "the archive is downloaded and verified already");
    }
    StagedOutcome staged = installFromArchive(archive, modules, name);
    switch (staged.result) {
        case StagedResult::Installed:
            break;
        case StagedResult::WrongLibrary:
            // Another download would bring the same bytes again.
            logStep(name, staged.detail + "; archive deleted, nothing changed in " + modules);
            platform::fileCalls().deleteFile(archive.c_str());
            return InstallError::WrongLibrary;
        case StagedResult::KeptPending:
            // Nothing changes now; the archive is kept all the same, for an
            // install before that start.
            logStep(name, staged.detail + "; the verified files wait in " + stagingRoot(modules) +
                              " for the next start, which puts them in " +
                              "place; archive kept, nothing changed in " + modules + " now");
            return InstallError::ExtractionFailed;
        case StagedResult::NotUndone:
            logStep(name, staged.detail + "; archive kept; the next start or install of " + name +
                              " undoes the rest, and the files it set aside stay in " +
                              stagingRoot(modules) + " until then");
            return InstallError::ExtractionFailed;
        default:
            // The archive is kept: the next install uses it without a download.
            logStep(name, staged.detail + "; archive kept, nothing changed in " + modules);
            return InstallError::ExtractionFailed;
    }
    logStep(name, "installed into " + modules);
    platform::fileCalls().deleteFile(archive.c_str());
    return InstallError::None;
}

// What tells one manifest record of a module from another.
std::string recordKey(const std::string& name) {
    return manifestLatest(name) + " " + manifestSha512e(name) + " " + manifestSha512d(name);
}

// Starts the thread of one install (running installModule).
InstallThreadStarter startInstallThread GUARDED_BY(installThreadsMutex) = startInstallModuleThread;

}  // namespace

InstallThreadStarter installThreadStarter() {
    MutexLock guard(installThreadsMutex);
    return startInstallThread;
}

void setInstallThreadStarter(InstallThreadStarter starter) {
    MutexLock guard(installThreadsMutex);
    startInstallThread = starter;
}

std::string downloadDirectory() {
    std::string temporary = platform::temporaryDirectory();
    if (temporary.empty())
        return temporary;
    return temporary + "launcher-" + platform::currentUserTag() + platform::pathSeparator();
}

void installModule(std::string name, std::string modules) {
    InstallError error = install(name, modules);
    logStep(name, "ends with error " + std::to_string(wireCode(error)));
    std::string completion = completionEvent(error);
    MutexLock guard(installThreadsMutex);
    if (error == InstallError::WrongLibrary)
        wrongArchives[name] = recordKey(name);
    completeInstallLocked(name, completion, true);
}

bool joinInstall(const std::string& name, ConnectionHandle connection) {
    MutexLock guard(installThreadsMutex);
    if (installThreads.count(name) == 0)
        return false;
    subscribeToInstall(name, connection);
    return true;
}

bool installRunning(const std::string& name) {
    MutexLock guard(installThreadsMutex);
    return installThreads.count(name) != 0;
}

bool startInstall(const std::string& name, const std::string& modules,
                  ConnectionHandle connection) {
    MutexLock guard(installThreadsMutex);
    bool running = installThreads.count(name) != 0;
    // An install that ended has put its files in place before it let go of
    // the mutex: a check now sees them, and a LOAD that checked just before
    // starts no second download over a fresh library.
    if (!running &&
        checkModuleLibrary(moduleLibraryPath(modules, name), name) == InstalledState::Installed)
        return false;
    subscribeToInstall(name, connection);
    if (running)
        return true;
    if (auto wrong = wrongArchives.find(name);
        wrong != wrongArchives.end() && wrong->second == recordKey(name)) {
        logStep(name, "this archive was found to hold the wrong library; ends with error " +
                          std::to_string(wireCode(InstallError::WrongLibrary)));
        completeInstallLocked(name, completionEvent(InstallError::WrongLibrary), false);
        return true;
    }
    try {
        installThreads.emplace(name, startInstallThread(name, modules));
    } catch (const std::system_error&) {
        // No thread: the subscribers still get an ending, and nothing is left
        // recorded to block the next attempt.
        logStep(name, "no thread for the install; ends with error " +
                          std::to_string(wireCode(InstallError::DownloadFailed)));
        completeInstallLocked(name, completionEvent(InstallError::DownloadFailed), false);
    }
    return true;
}

}  // namespace launcher
