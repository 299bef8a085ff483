#include "update/update_state.h"

#include <charconv>

#include "update/launcher_record.h"

namespace launcher {

namespace {

constexpr std::string_view kHeader = "launcher-update-state 1";

std::uint64_t keyOr0(const std::string& version) {
    return version.empty() ? 0 : versionKey(version).value_or(0);
}

}  // namespace

bool parseUpdateState(std::string_view text, UpdateState& state, std::string& why) {
    UpdateState read;
    bool seenGood = false, seenBad = false, seenTrying = false;
    bool first = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            why = "its last line is cut short";
            return false;
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kHeader) {
                why = "it does not begin with \"" + std::string(kHeader) + "\"";
                return false;
            }
            first = false;
            continue;
        }
        std::size_t space = line.find(' ');
        std::string_view word = line.substr(0, space);
        std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
        std::string_view version = rest.substr(0, rest.find(' '));
        if (!versionKey(version)) {
            why = "a line holds no version: \"" + std::string(line.substr(0, 80)) + "\"";
            return false;
        }
        bool* seen = word == "good"     ? &seenGood
                     : word == "bad"    ? &seenBad
                     : word == "trying" ? &seenTrying
                                        : nullptr;
        if (seen == nullptr || *seen) {
            why = "an unknown or repeated line: \"" + std::string(line.substr(0, 80)) + "\"";
            return false;
        }
        *seen = true;
        if (word == "trying") {
            std::string_view count = rest.substr(version.size());
            if (count.size() < 2 || count[0] != ' ') {
                why = "the trying line has no count";
                return false;
            }
            count.remove_prefix(1);
            auto [at, error] =
                std::from_chars(count.data(), count.data() + count.size(), read.tries);
            if (error != std::errc() || at != count.data() + count.size() || read.tries < 0 ||
                read.tries > 1000) {
                why = "the trying line's count is not a number of tries";
                return false;
            }
            read.trying = version;
        } else {
            if (rest.size() != version.size()) {
                why =
                    "a line says more than a version: \"" + std::string(line.substr(0, 80)) + "\"";
                return false;
            }
            (word == "good" ? read.good : read.bad) = version;
        }
    }
    if (first) {
        why = "it is empty";
        return false;
    }
    state = std::move(read);
    return true;
}

std::string formatUpdateState(const UpdateState& state) {
    std::string text = std::string(kHeader) + "\n";
    if (!state.good.empty())
        text += "good " + state.good + "\n";
    if (!state.bad.empty())
        text += "bad " + state.bad + "\n";
    if (!state.trying.empty())
        text += "trying " + state.trying + " " + std::to_string(state.tries) + "\n";
    return text;
}

LauncherChoice chooseLauncher(const UpdateState& state, const std::vector<StagedVersion>& staged,
                              std::uint64_t installed) {
    LauncherChoice choice;
    std::uint64_t good = installed;
    std::uint64_t stagedGood = keyOr0(state.good);
    std::uint64_t bad = keyOr0(state.bad);
    for (const StagedVersion& version : staged) {
        if (version.key == stagedGood && version.key > good && version.key > bad) {
            choice.good = version.version;
            good = version.key;
        }
    }
    std::uint64_t trial = good;
    for (const StagedVersion& version : staged) {
        if (version.key <= trial || version.key <= bad)
            continue;
        if (version.version == state.trying && state.tries >= kMaxTries)
            continue;
        choice.trial = version.version;
        trial = version.key;
    }
    return choice;
}

}  // namespace launcher
