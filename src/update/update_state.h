// Which launcher runs for an install: the state the starter keeps in
// "launcher.updates/state", and the choice it makes from it. The starter is
// the only writer, under the install's lock; the serving launcher only adds
// verified versions beside it and reports that it serves.
//
// The file is LF-terminated lines, the first "launcher-update-state 1", then
// any of, once each:
//   good VERSION        a staged version that served and read its manifest
//   bad VERSION         the highest version that failed here
//   trying VERSION N    a version being tried, and how many tries began
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct UpdateState {
    std::string good;  // empty: only the installed launcher is known good
    std::string bad;   // empty: none failed
    std::string trying;
    int tries = 0;
};

// How many times a version may begin a try that ends without a verdict (the
// machine stopped, or it served without reading its manifest in time) before
// it counts as bad.
constexpr int kMaxTries = 3;

bool parseUpdateState(std::string_view text, UpdateState& state, std::string& why);
std::string formatUpdateState(const UpdateState& state);

// A version verified and staged beside the installed launcher.
struct StagedVersion {
    std::string version;
    std::uint64_t key = 0;
};

// What the starter runs next.
struct LauncherChoice {
    std::string good;   // the version to run, or empty for the installed one
    std::string trial;  // a newer staged version to try first; empty for none
};

// The highest known-good version runs: the installed one, or the staged good
// one when it is newer and still there. A staged version newer than that and
// newer than the highest bad one, with tries left, is tried first.
LauncherChoice chooseLauncher(const UpdateState& state, const std::vector<StagedVersion>& staged,
                              std::uint64_t installed);

}  // namespace launcher
