// Where an install keeps what its launcher updates leave: everything under
// "launcher.updates" in the install directory, apart from the two small files
// kept beside "manifest-serial".
//   launcher.updates/state                 which version runs (update_state.h)
//   launcher.updates/launcher.lock         held by the serving launcher
//   launcher.updates/download-HASH.part    a download, resumed by its digest
//   launcher.updates/versions/V/EXE        a staged executable
//   launcher.updates/versions/V/verified   its SHA-512, written after the checks
//   launcher.updates/serving-V             V served and read its manifest
//   launcher-record-serial, rollout-number
#pragma once

#include <string>
#include <vector>

#include "update/update_state.h"

namespace launcher {

std::string updatesDirectory(const std::string& install);
std::string updateStatePath(const std::string& install);
std::string versionDirectory(const std::string& install, const std::string& version);
// The staged executable of version, named like the installed one.
std::string stagedExecutable(const std::string& install, const std::string& version);
std::string verifiedMarkerPath(const std::string& install, const std::string& version);
std::string servingMarkerPath(const std::string& install, const std::string& version);
std::string downloadPath(const std::string& install, const std::string& sha512);
std::string recordSerialPath(const std::string& install);
std::string rolloutNumberPath(const std::string& install);

// The file name of the installed launcher ("launcher", "launcher.exe").
std::string launcherFileName();

// The versions under launcher.updates/versions whose checks were finished
// (a "verified" file beside the executable). Their digests are checked again
// before one runs.
std::vector<StagedVersion> stagedVersions(const std::string& install);

// The state the starter keeps; a missing file is the empty state. False, with
// why, when the file is damaged (state is then the empty state).
bool readUpdateState(const std::string& install, UpdateState& state, std::string& why);

}  // namespace launcher
