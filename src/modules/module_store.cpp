#include "modules/module_store.h"

#include <set>

#include "base/diagnostic_log.h"
#include "install/install_worker.h"
#include "install/staged_install.h"
#include "manifest/manifest_fetch.h"
#include "manifest/manifest_freshness.h"
#include "manifest/manifest_lookup.h"
#include "modules/module_loader.h"
#include "modules/module_name.h"
#include "platform/platform.h"

namespace launcher {

namespace {

// Written once at start-up (or by a test with nothing else running).
std::string directory;

// A name that passed the checks is a plain file name; any other one is shown
// as an excerpt.
void logLoad(const std::string& name, LoadResult result, const std::string& why) {
    if (diagnosticLogOn())
        logDiagnostic("load " + (result == LoadResult::NotInManifest ? logExcerpt(name) : name) +
                      ": result " + std::to_string(wireCode(result)) + ", " + why);
}

}  // namespace

LoadResult installedResult(InstalledState state) {
    switch (state) {
        case InstalledState::Installed:
            return LoadResult::Loaded;
        case InstalledState::NotInstalled:
            return LoadResult::Installing;
        case InstalledState::OtherVersion:
            return LoadResult::OtherVersion;
        case InstalledState::DigestMismatch:
            return LoadResult::DigestMismatch;
    }
    return LoadResult::Installing;
}

std::string modulesDirectoryIn(const std::string& installDirectory) {
    return installDirectory + platform::pathSeparator() + "modules";
}

void openModuleStore(const std::string& installDirectory) {
    directory = modulesDirectoryIn(installDirectory);
    for (const std::string& line : adoptEarlierStaging(directory))
        logDiagnostic(line);
    std::set<std::string> halfDone;
    for (const std::string& name : unfinishedPlacings(directory)) {
        if (!isSafeModuleName(name))
            continue;
        RecoveryOutcome outcome = recoverPlacing(directory, name);
        const std::string placing =
            "install " + name + ": a placing an earlier run left half done ";
        switch (outcome.result) {
            case RecoveryResult::Nothing:
                if (!outcome.detail.empty())
                    logDiagnostic("install " + name + ": " + outcome.detail);
                break;
            case RecoveryResult::Reversed:
                logDiagnostic(placing + "is undone; " + directory + " is as before it");
                break;
            case RecoveryResult::NotYet:
                halfDone.insert(name);
                logDiagnostic(placing + "cannot be undone yet: " + outcome.detail +
                              "; the next start or install of the module tries again");
                break;
        }
    }
    for (const std::string& name : pendingUpdates(directory)) {
        if (!isSafeModuleName(name) || halfDone.count(name) != 0)
            continue;
        PendingOutcome outcome = applyPendingUpdate(directory, name);
        const std::string update = "install " + name + ": the update kept at an earlier run ";
        switch (outcome.result) {
            case PendingResult::Applied:
                logDiagnostic(update + "is put in place in " + directory);
                break;
            case PendingResult::StillPending:
                logDiagnostic(update + "waits for the next start: " + outcome.detail +
                              "; nothing changed in " + directory);
                break;
            case PendingResult::Discarded:
                logDiagnostic(update + "is dropped: " + outcome.detail);
                break;
        }
    }
}

void useModulesDirectory(const std::string& modules) {
    directory = modules;
}

const std::string& modulesDirectory() {
    return directory;
}

std::string moduleLibraryPath(const std::string& name) {
    return moduleLibraryPath(directory, name);
}

InstalledState checkInstalledModule(const std::string& name) {
    return checkModuleLibrary(moduleLibraryPath(name), name);
}

LoadError loadInstalledModule(const std::string& name) {
    return loadModule(name, moduleLibraryPath(name));
}

LoadAnswer loadForConnection(const std::string& name, ConnectionHandle connection) {
    if (findModule(name) != nullptr)
        return {LoadResult::Loaded, LoadError::None};
    if (!isSafeModuleName(name) || !moduleInManifest(name)) {
        logLoad(name, LoadResult::NotInManifest,
                std::string("a name the launcher refuses or one the manifest lacks (manifest "
                            "loaded: ") +
                    (manifestReadiness() == 1 ? "yes" : "no") + ")");
        return {LoadResult::NotInManifest, LoadError::None};
    }
    // Whatever is on disk while an install runs may be about to change: the
    // page waits for that install's end instead.
    if (joinInstall(name, connection)) {
        logLoad(name, LoadResult::Installing, "an install of it runs");
        return {LoadResult::Installing, LoadError::None};
    }
    InstalledState state = checkInstalledModule(name);
    // An expired manifest installs nothing: it may be one a server keeps
    // serving to hold users on old modules. A library it agrees with was
    // verified when it was installed and still loads below.
    if (state != InstalledState::Installed && manifestExpiredNow()) {
        logLoad(name, LoadResult::NotInManifest,
                std::string(installedStateWords(state)) +
                    "; the manifest has expired, so nothing is installed from it");
        return {LoadResult::NotInManifest, LoadError::None};
    }
    // When an install finished between the check and the start, the module
    // is in place and loads now.
    if (state != InstalledState::Installed && startInstall(name, directory, connection)) {
        LoadResult result = installedResult(state);
        logLoad(name, result, std::string(installedStateWords(state)) + "; it is being installed");
        return {result, LoadError::None};
    }
    LoadError error = loadInstalledModule(name);
    return {error == LoadError::None ? LoadResult::Loaded : LoadResult::LoadFailed, error};
}

}  // namespace launcher
