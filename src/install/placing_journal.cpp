#include "install/placing_journal.h"

namespace launcher {

namespace {

constexpr char kEnd = 'E';

// A path below modules: no empty, "." or ".." level, nothing absolute.
bool isRelativeBelow(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        const std::string level = path.substr(start, end - start);
        if (level.empty() || level == "." || level == ".." || level.find(':') != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string journalText(const std::vector<PlacingStep>& steps) {
    std::string text;
    for (const PlacingStep& step : steps) {
        text += static_cast<char>(step.kind);
        text += step.relative;
        text += '\0';
    }
    text += kEnd;
    text += '\0';
    return text;
}

std::optional<std::vector<PlacingStep>> parseJournal(const std::string& text) {
    std::vector<PlacingStep> steps;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos)
            return std::nullopt;
        const char kind = text[at];
        std::string relative = text.substr(at + 1, end - at - 1);
        at = end + 1;
        if (kind == kEnd) {
            if (!relative.empty() || at != text.size())
                return std::nullopt;
            return steps;
        }
        if (kind != PlacingStep::MakeFolder && kind != PlacingStep::PlaceNew &&
            kind != PlacingStep::ReplaceFile)
            return std::nullopt;
        if (!isRelativeBelow(relative))
            return std::nullopt;
        steps.push_back({static_cast<PlacingStep::Kind>(kind), std::move(relative)});
    }
    return std::nullopt;
}

}  // namespace launcher
