// The journal of one placing: every step it will take, written and flushed
// to disk before the first file moves, so that a placing the process or the
// system ended half-way can be reversed at the next start.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace launcher {

struct PlacingStep {
    enum Kind : char {
        MakeFolder = 'D',   // a folder level of modules that was not there
        PlaceNew = 'N',     // a file where nothing was
        ReplaceFile = 'R',  // a file over one that is set aside first
    };
    Kind kind;
    std::string relative;  // below modules (and below the staging folder)

    bool operator==(const PlacingStep&) const = default;
};

// The journal's bytes: each step as its kind and its path, NUL-terminated,
// then the end record that tells a whole journal from one cut short.
std::string journalText(const std::vector<PlacingStep>& steps);

// The steps of a whole journal; nothing when it was cut short or is no
// journal (an unknown kind, an empty, absolute or parent path).
std::optional<std::vector<PlacingStep>> parseJournal(const std::string& text);

}  // namespace launcher
