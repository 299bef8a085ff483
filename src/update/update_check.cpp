#include "update/update_check.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostic_log.h"
#include "base/process_info.h"
#include "base/small_file.h"
#include "endpoint/client_registry.h"
#include "endpoint/websocket_server.h"
#include "install/sha512_file.h"
#include "manifest/manifest_fetch.h"
#include "manifest/manifest_keys.h"
#include "manifest/manifest_serial.h"
#include "manifest/manifest_signature.h"
#include "net/http_transfer.h"
#include "platform/file_calls.h"
#include "platform/platform.h"
#include "update/launcher_record.h"
#include "update/update_paths.h"
#include "update/update_settings.h"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRecordTimeoutSeconds = 30;
// Checks are hours apart, spread so that a vendor's users do not all ask at
// the same minute.
constexpr auto kCheckPeriod = std::chrono::hours(4);
constexpr int kCheckJitterMinutes = 60;

// This install's place in a rollout: a number from 0 to 99 drawn once and
// kept, so that a share of 10 % is the same tenth of installs at every check.
int rolloutNumber(const std::string& install) {
    std::string path = rolloutNumberPath(install);
    std::string text;
    if (readSmallFile(path, 8, text)) {
        if (text.ends_with('\n'))
            text.pop_back();
        if (!text.empty() && text.size() <= 2 &&
            text.find_first_not_of("0123456789") == std::string::npos)
            return std::atoi(text.c_str());
    }
    std::random_device device;
    int number = static_cast<int>(device() % 100);
    if (!replaceSmallFile(path, std::to_string(number) + "\n"))
        logDiagnostic("update: this install's rollout number could not be kept in " + path);
    return number;
}

bool fetchText(const std::string& url, std::string& text, std::string& error) {
    ResponseBuffer buffer{nullptr, 0};
    bool fetched = fetchToMemory(url.c_str(), &buffer, kRecordTimeoutSeconds, &error) == 0;
    text.assign(buffer.bytes != nullptr ? buffer.bytes : "", buffer.length);
    std::free(buffer.bytes);
    return fetched;
}

// The record's signature, checked like the manifest's, with a kept serial of
// its own. The signed record bytes, or false with the reason logged.
bool fetchSignedRecord(const std::string& url, std::string& record) {
    std::string signature, error;
    if (!fetchText(url, record, error)) {
        logDiagnostic("update: fetching " + url + " failed: " + error);
        return false;
    }
    if (!fetchText(url + ".sig", signature, error)) {
        logDiagnostic("update: refused the record: fetching its signature " + url +
                      ".sig failed: " + error);
        return false;
    }
    const std::string& install = installDirectory();
    std::string serialPath = recordSerialPath(install);
    bool damaged = false;
    std::uint64_t lowest = lowestKeptSerial(serialPath, "update", damaged);
    SignatureCheck check{
        record, signature,
        url,    static_cast<std::int64_t>(std::time(nullptr)),
        lowest, lowest == manifestSerialFloor() ? "this build's lowest" : "accepted before"};
    ManifestSignature accepted;
    std::string why;
    if (!checkManifestSignature(manifestPublicKeys(), check, accepted, why)) {
        logDiagnostic("update: refused the record: " + why);
        return false;
    }
    if ((accepted.serial > lowest || damaged) && !writeManifestSerial(serialPath, accepted.serial))
        logDiagnostic("update: the record's serial could not be kept in " + serialPath);
    return true;
}

// Downloads, verifies and stages the record's version. True when it waits,
// verified, in its version directory.
bool stageVersion(const LauncherRecord& record) {
    const std::string& install = installDirectory();
    std::string staged = stagedExecutable(install, record.version);
    std::string marker = verifiedMarkerPath(install, record.version);
    std::string kept;
    if (readSmallFile(marker, 256, kept) && kept == record.sha512 + "\n" &&
        fileMatchesSha512(staged.c_str(), record.sha512.c_str())) {
        logDiagnostic("update: " + record.version + " is staged already");
        return true;
    }
    const platform::FileCalls& files = platform::fileCalls();
    std::string updates = updatesDirectory(install);
    files.makePrivateDirectory(updates.c_str());
    std::string part = downloadPath(install, record.sha512);
    // Parts of versions no record offers any more go.
    std::vector<std::string> names;
    files.listDirectory(updates.c_str(), names);
    for (const std::string& name : names) {
        std::string path = updates + platform::pathSeparator() + name;
        if (name.starts_with("download-") && path != part)
            files.deleteFile(path.c_str());
    }
    std::int64_t have = files.regularFileSize(part.c_str());
    // A whole part was downloaded before something stopped its placing.
    bool whole = have == record.size && fileMatchesSha512(part.c_str(), record.sha512.c_str());
    if (have < 0 || have >= record.size)
        have = 0;
    if (!whole) {
        logDiagnostic("update: downloading " + record.version + " from " + record.url +
                      (have > 0 ? " (resuming at " + std::to_string(have) + " bytes)" : ""));
        DownloadOutcome outcome;
        if (downloadToFile(record.url.c_str(), part.c_str(), have, record.size, nullptr, nullptr,
                           &outcome) != 0) {
            logDiagnostic("update: downloading " + record.version + " failed: " + outcome.error +
                          "; the part kept is resumed at the next check");
            return false;
        }
        // A whole part was checked above already: its digest is read once.
        std::int64_t size = files.regularFileSize(part.c_str());
        if (size != record.size || !fileMatchesSha512(part.c_str(), record.sha512.c_str())) {
            logDiagnostic("update: refused " + record.version + ": " +
                          (size != record.size ? "its size is " + std::to_string(size) +
                                                     " bytes, not " + std::to_string(record.size)
                                               : std::string("its SHA-512 is not the record's")));
            files.deleteFile(part.c_str());
            return false;
        }
    }
    std::string directory = versionDirectory(install, record.version);
    files.removeTree(directory.c_str());
    files.createDirectory((updates + platform::pathSeparator() + "versions").c_str());
    if (!files.createDirectory(directory.c_str()) ||
        !files.replaceFile(part.c_str(), staged.c_str()) ||
        !platform::makeExecutable(staged.c_str())) {
        logDiagnostic("update: " + record.version + " could not be placed in " + directory);
        files.removeTree(directory.c_str());
        return false;
    }
    // The stamp inside the file, not only the record, must name the version:
    // a record cannot pass an older build off as a newer one.
    std::string stamped = fileVersionString(staged.c_str());
    if (stamped != record.version) {
        logDiagnostic("update: refused " + record.version + ": the executable's own version is \"" +
                      stamped + "\"");
        files.removeTree(directory.c_str());
        return false;
    }
    logDiagnostic("update: " + record.version + " verified (" + std::to_string(record.size) +
                  " bytes, SHA-512 and version stamp as the record says)");
    if (!replaceSmallFile(marker, record.sha512 + "\n")) {
        logDiagnostic("update: " + record.version + " could not be marked verified in " +
                      directory);
        files.removeTree(directory.c_str());
        return false;
    }
    logDiagnostic("update: " + record.version + " staged in " + directory +
                  "; it takes over at the next start, or once no page has been connected for " +
                  std::to_string(updateSettings().idleSeconds) + " s");
    return true;
}

// One check. True when a newer version waits, staged, for the switch.
bool checkForUpdate() {
    const std::string& url = updateSettings().recordUrl;
    std::string text;
    if (!fetchSignedRecord(url, text))
        return false;
    LauncherRecord record;
    std::string why;
    if (!parseLauncherRecord(text, record, why)) {
        logDiagnostic("update: refused the record: " + why);
        return false;
    }
    const std::string& install = installDirectory();
    UpdateState state;
    if (!readUpdateState(install, state, why))
        logDiagnostic("update: " + why);
    RecordContext context{launcherTarget(), versionKey(launcherVersion()).value_or(0),
                          state.bad.empty() ? 0 : versionKey(state.bad).value_or(0),
                          rolloutNumber(install)};
    RecordVerdict verdict = judgeLauncherRecord(record, context);
    logDiagnostic("update: checked " + url + ": version " + record.version + " for " +
                  record.target + ", rollout " + std::to_string(record.rollout) +
                  " %, this install's number " + std::to_string(context.rolloutNumber) + ": " +
                  std::string(recordVerdictWords(verdict)));
    return verdict == RecordVerdict::Take && stageVersion(record);
}

void runUpdateChecks() {
    const std::string& install = installDirectory();
    const UpdateSettings& settings = updateSettings();
    // A version built without an address still reports that it serves, so
    // that the starter can keep it.
    bool checks = !settings.recordUrl.empty();
    // The first check follows the start-up manifest fetch, whatever its end.
    while (manifestReadiness() == 0)
        platform::sleepMilliseconds(500);
    std::mt19937 jitter{std::random_device{}()};
    Clock::time_point nextCheck = Clock::now();
    Clock::time_point lastPage = Clock::now();
    bool switchWaits = false;
    bool reported = false;
    for (;;) {
        if (!reported && endpointServing() && manifestReadiness() == 1) {
            // What makes a tried version good for the starter.
            reported = replaceSmallFile(servingMarkerPath(install, launcherVersion()),
                                        launcherVersion() + "\n");
        }
        if (checks && Clock::now() >= nextCheck) {
            try {
                switchWaits = checkForUpdate() || switchWaits;
            } catch (const std::exception& error) {
                logDiagnostic(std::string("update: the check failed: ") + error.what());
            }
            nextCheck = Clock::now() + kCheckPeriod +
                        std::chrono::minutes(std::uniform_int_distribution<int>(
                            -kCheckJitterMinutes / 2, kCheckJitterMinutes / 2)(jitter));
        }
        if (!checks && reported)
            return;
        if (!clientSnapshot().empty())
            lastPage = Clock::now();
        if (switchWaits && Clock::now() - lastPage >= std::chrono::seconds(settings.idleSeconds)) {
            logDiagnostic(
                "update: no page for " + std::to_string(settings.idleSeconds) +
                " s; this launcher ends so that the starter switches to the staged version");
            std::_Exit(kSwitchExitCode);
        }
        platform::sleepMilliseconds(500);
    }
}

}  // namespace

void startUpdateChecks() {
    try {
        std::thread(runUpdateChecks).detach();
    } catch (const std::exception&) {
        logDiagnostic("update: no thread for the update checks; this run checks nothing");
    }
}

}  // namespace launcher
