#include "app/starter.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/diagnostic_log.h"
#include "base/small_file.h"
#include "install/sha512_file.h"
#include "platform/platform.h"
#include "update/launcher_record.h"
#include "update/update_check.h"
#include "update/update_paths.h"
#include "update/update_state.h"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

// What a serving launcher's exit code tells the starter, beyond a crash.
constexpr int kNoPortExitCode = 0;

struct Starter {
    std::string install;
    std::string installedExecutable;
    std::string installedVersion;
    UpdateState state;
};

std::string shown(const std::string& version, const Starter& s) {
    return version.empty() ? s.installedVersion + " (installed)" : version;
}

void keepState(Starter& s) {
    if (!replaceSmallFile(updateStatePath(s.install), formatUpdateState(s.state)))
        logDiagnostic("switch: the update state could not be written to " +
                      updateStatePath(s.install));
}

void markBad(Starter& s, const std::string& version) {
    std::uint64_t key = versionKey(version).value_or(0);
    if (key > versionKey(s.state.bad).value_or(0))
        s.state.bad = version;
    if (s.state.trying == version) {
        s.state.trying.clear();
        s.state.tries = 0;
    }
    if (s.state.good == version)
        s.state.good.clear();
    keepState(s);
}

// The executable of a version, or the installed one for the empty version.
// A staged file is run only while its digest is the one checked when it was
// staged.
std::string executableOf(const Starter& s, const std::string& version, std::string& why) {
    if (version.empty())
        return s.installedExecutable;
    std::string path = stagedExecutable(s.install, version);
    std::string digest;
    if (!readSmallFile(verifiedMarkerPath(s.install, version), 256, digest) ||
        digest.size() != 129 || !fileMatchesSha512(path.c_str(), digest.c_str())) {
        why = path + " is not the file that was verified";
        return {};
    }
    return path;
}

platform::ChildProcess startVersion(const Starter& s, const std::string& version,
                                    std::string& why) {
    std::string path = executableOf(s, version, why);
    if (path.empty())
        return 0;
    return platform::startChildProcess(path, {kServeForArgument, s.install}, why);
}

// Versions neither running, good nor waiting to be tried go, and so do
// downloads of them: only what may still run is kept.
void removeStaleVersions(const Starter& s, const LauncherChoice& choice) {
    for (const StagedVersion& version : stagedVersions(s.install)) {
        if (version.version != choice.good && version.version != choice.trial)
            platform::removeTree(versionDirectory(s.install, version.version).c_str());
    }
}

enum class TrialEnd { Good, Failed, Undecided, AnotherServes };

// Runs version as a try: Good once it reports that it serves and read its
// manifest (it then goes on running as child), otherwise it is ended.
TrialEnd tryVersion(Starter& s, const std::string& version, platform::ChildProcess& child) {
    std::string marker = servingMarkerPath(s.install, version);
    platform::deleteFile(marker.c_str());
    s.state.trying = version;
    s.state.tries += 1;
    keepState(s);
    std::string why;
    logDiagnostic("switch: trying " + version + " (try " + std::to_string(s.state.tries) + " of " +
                  std::to_string(kMaxTries) + ")");
    child = startVersion(s, version, why);
    if (child == 0) {
        logDiagnostic("reverted: " + version + " cannot start: " + why + "; it is marked bad");
        markBad(s, version);
        return TrialEnd::Failed;
    }
    auto deadline = Clock::now() + std::chrono::seconds(kTrialSeconds);
    while (Clock::now() < deadline) {
        int code = 0;
        if (platform::waitForChildProcess(child, 100, code)) {
            child = 0;
            if (code == kSwitchExitCode || code == kAnotherServesExitCode) {
                // Not a failure of its own: a newer version, or another launcher.
                s.state.trying.clear();
                s.state.tries = 0;
                keepState(s);
                return code == kSwitchExitCode ? TrialEnd::Undecided : TrialEnd::AnotherServes;
            }
            logDiagnostic("reverted: " + version + " ended with code " + std::to_string(code) +
                          " before it served and read its manifest; it is marked bad");
            markBad(s, version);
            return TrialEnd::Failed;
        }
        if (platform::pathExists(marker.c_str())) {
            s.state.good = version;
            s.state.trying.clear();
            s.state.tries = 0;
            keepState(s);
            logDiagnostic("switched: " + version +
                          " serves and read its manifest; it is the last good version now");
            return TrialEnd::Good;
        }
    }
    platform::endChildProcess(child);
    child = 0;
    if (s.state.tries >= kMaxTries) {
        logDiagnostic("reverted: " + version + " did not serve and read its manifest within " +
                      std::to_string(kTrialSeconds) + " s, " + std::to_string(kMaxTries) +
                      " times; it is marked bad");
        markBad(s, version);
        return TrialEnd::Failed;
    }
    logDiagnostic("reverted: " + version + " did not serve and read its manifest within " +
                  std::to_string(kTrialSeconds) + " s; the last good version runs, and " + version +
                  " is tried again at the next start");
    return TrialEnd::Undecided;
}

}  // namespace

int runStarter(const std::string& install, const std::string& installedExecutable,
               const std::string& installedVersion) {
    Starter s{install, installedExecutable, installedVersion, {}};
    platform::makePrivateDirectory(updatesDirectory(install).c_str());
    std::string why;
    if (!readUpdateState(install, s.state, why))
        logDiagnostic("switch: " + why + "; starting from the installed version");
    if (!s.state.trying.empty() && s.state.tries >= kMaxTries) {
        logDiagnostic("reverted: " + s.state.trying + " began " + std::to_string(s.state.tries) +
                      " tries without serving; it is marked bad");
        markBad(s, s.state.trying);
    }
    std::uint64_t installed = versionKey(installedVersion).value_or(0);
    bool tryNewer = true;
    auto backoff = std::chrono::seconds(1);
    int quickEnds = 0;  // of a staged good version, in a row
    for (;;) {
        LauncherChoice choice = chooseLauncher(s.state, stagedVersions(install), installed);
        if (!tryNewer)
            choice.trial.clear();
        removeStaleVersions(s, choice);
        platform::ChildProcess child = 0;
        std::string running = choice.good;
        if (!choice.trial.empty()) {
            switch (tryVersion(s, choice.trial, child)) {
                case TrialEnd::Good:
                    running = choice.trial;
                    break;
                case TrialEnd::Failed:
                    continue;
                case TrialEnd::Undecided:
                    tryNewer = false;
                    continue;
                case TrialEnd::AnotherServes:
                    return 0;
            }
        }
        Clock::time_point started = Clock::now();
        if (child == 0) {
            child = startVersion(s, running, why);
            if (child == 0) {
                if (running.empty()) {
                    logDiagnostic("start: the installed launcher cannot start: " + why);
                    return 1;
                }
                logDiagnostic("reverted: " + running + " cannot start: " + why +
                              "; it is marked bad");
                markBad(s, running);
                continue;
            }
            logDiagnostic("start: " + shown(running, s) + " serves the install");
        }
        int code = 0;
        while (!platform::waitForChildProcess(child, 60000, code)) {
        }
        if (code == kSwitchExitCode) {
            logDiagnostic("switch: " + shown(running, s) + " ended to let a newer version start");
            tryNewer = true;
            backoff = std::chrono::seconds(1);
            continue;
        }
        if (code == kNoPortExitCode || code == kAnotherServesExitCode)
            return 0;
        // A crash of a good version: start it again, slower each time it
        // ends soon after its start, so that a loop costs little. A staged
        // version that keeps ending at once goes back to the installed one.
        bool quick = Clock::now() - started < std::chrono::seconds(kTrialSeconds);
        quickEnds = quick ? quickEnds + 1 : 0;
        if (!running.empty() && quickEnds >= kMaxTries) {
            logDiagnostic("reverted: " + running + " ended " + std::to_string(quickEnds) +
                          " times soon after its start (last code " + std::to_string(code) +
                          "); it is marked bad");
            markBad(s, running);
            quickEnds = 0;
            continue;
        }
        if (Clock::now() - started > std::chrono::minutes(10))
            backoff = std::chrono::seconds(1);
        logDiagnostic("start: " + shown(running, s) + " ended with code " + std::to_string(code) +
                      "; starting again in " + std::to_string(backoff.count()) + " s");
        platform::sleepMilliseconds(static_cast<unsigned>(backoff.count() * 1000));
        backoff = std::min<std::chrono::seconds>(backoff * 2, std::chrono::minutes(5));
    }
}

}  // namespace launcher
