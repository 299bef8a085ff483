#include "update/update_paths.h"

#include "base/small_file.h"
#include "platform/platform.h"
#include "update/launcher_record.h"

namespace launcher {

namespace {

constexpr std::size_t kMaxStateFile = 512;

std::string join(const std::string& directory, const std::string& name) {
    return directory + platform::pathSeparator() + name;
}

}  // namespace

std::string updatesDirectory(const std::string& install) {
    return join(install, "launcher.updates");
}

std::string updateStatePath(const std::string& install) {
    return join(updatesDirectory(install), "state");
}

std::string versionDirectory(const std::string& install, const std::string& version) {
    return join(join(updatesDirectory(install), "versions"), version);
}

std::string stagedExecutable(const std::string& install, const std::string& version) {
    return join(versionDirectory(install, version), launcherFileName());
}

std::string verifiedMarkerPath(const std::string& install, const std::string& version) {
    return join(versionDirectory(install, version), "verified");
}

std::string servingMarkerPath(const std::string& install, const std::string& version) {
    return join(updatesDirectory(install), "serving-" + version);
}

std::string downloadPath(const std::string& install, const std::string& sha512) {
    return join(updatesDirectory(install), "download-" + sha512.substr(0, 32) + ".part");
}

std::string recordSerialPath(const std::string& install) {
    return join(install, "launcher-record-serial");
}

std::string rolloutNumberPath(const std::string& install) {
    return join(install, "rollout-number");
}

std::string launcherFileName() {
    return platform::pathSeparator() == '\\' ? "launcher.exe" : "launcher";
}

std::vector<StagedVersion> stagedVersions(const std::string& install) {
    std::vector<std::string> names;
    std::vector<StagedVersion> staged;
    if (!platform::listDirectory(join(updatesDirectory(install), "versions").c_str(), names))
        return staged;
    for (const std::string& name : names) {
        std::optional<std::uint64_t> key = versionKey(name);
        if (key && platform::pathExists(verifiedMarkerPath(install, name).c_str()))
            staged.push_back({name, *key});
    }
    return staged;
}

bool readUpdateState(const std::string& install, UpdateState& state, std::string& why) {
    state = UpdateState{};
    std::string path = updateStatePath(install);
    if (!platform::pathExists(path.c_str()))
        return true;
    std::string text;
    if (!readSmallFile(path, kMaxStateFile, text)) {
        why = path + " cannot be read";
        return false;
    }
    if (!parseUpdateState(text, state, why)) {
        why = path + ": " + why;
        state = UpdateState{};
        return false;
    }
    return true;
}

}  // namespace launcher
