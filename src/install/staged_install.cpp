#include "install/staged_install.h"

#include <algorithm>
#include <string>
#include <vector>

#include "install/extract_archive.h"
#include "install/installed_check.h"
#include "platform/file_calls.h"
#include "platform/platform.h"

namespace launcher {

namespace {

const char kSeparator = platform::pathSeparator();

// One file moved into place, and where what it replaced was put aside.
struct Placed {
    std::string staged;
    std::string target;
    std::string previous;  // empty when nothing was at target
};

// Creates the directory levels of relative below root, up to its last
// separator; failures (usually: it exists) show up when the file moves.
void createLevels(const std::string& root, const std::string& relative) {
    for (std::size_t at = relative.find(kSeparator); at != std::string::npos;
         at = relative.find(kSeparator, at + 1))
        platform::fileCalls().createDirectory((root + kSeparator + relative.substr(0, at)).c_str());
}

// Undoes the moves in reverse order: each file goes back to staging, and what
// it replaced comes back.
void undo(std::vector<Placed>& placed) {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        if (!it->staged.empty())
            platform::fileCalls().replaceFile(it->target.c_str(), it->staged.c_str());
        if (!it->previous.empty())
            platform::fileCalls().replaceFile(it->previous.c_str(), it->target.c_str());
    }
}

// Moves the staged files into modules; the library goes last. On failure
// everything is as it was and the reason is returned.
std::string placeFiles(const std::string& staging, const std::string& aside,
                       const std::string& modules, std::vector<std::string> files,
                       const std::string& library) {
    std::vector<Placed> placed;
    std::stable_partition(files.begin(), files.end(),
                          [&](const std::string& file) { return file != library; });
    platform::fileCalls().createDirectory(aside.c_str());
    for (const std::string& relative : files) {
        createLevels(modules, relative);
        if (relative.back() == kSeparator) {
            platform::fileCalls().createDirectory((modules + kSeparator + relative).c_str());
            continue;
        }
        Placed move{staging + kSeparator + relative, modules + kSeparator + relative, {}};
        // A folder in the way is not ours to move: whatever is below it stays.
        if (platform::fileCalls().isDirectory(move.target.c_str())) {
            undo(placed);
            return move.target + " is a folder";
        }
        if (platform::fileCalls().pathExists(move.target.c_str()) ||
            platform::fileCalls().isSymbolicLink(move.target.c_str())) {
            std::string previous = aside + kSeparator + std::to_string(placed.size());
            if (!platform::fileCalls().replaceFile(move.target.c_str(), previous.c_str())) {
                undo(placed);
                return move.target + " cannot be moved aside";
            }
            move.previous = previous;
        }
        if (!platform::fileCalls().replaceFile(move.staged.c_str(), move.target.c_str())) {
            move.staged.clear();  // nothing of ours at target to take back
            placed.push_back(move);
            undo(placed);
            return move.target + " cannot be put in place";
        }
        placed.push_back(move);
    }
    return {};
}

}  // namespace

std::string stagingRoot(const std::string& modules) {
    return modules + ".staging";
}

StagedOutcome installFromArchive(const std::string& archive, const std::string& modules,
                                 const std::string& name) {
    const std::string root = stagingRoot(modules);
    const std::string staging = root + kSeparator + name;
    const std::string aside = root + kSeparator + name + ".replaced";
    // What an earlier install left behind (the process ended in between).
    platform::fileCalls().removeTree(staging.c_str());
    platform::fileCalls().removeTree(aside.c_str());
    platform::fileCalls().createDirectory(root.c_str());
    // A fresh installation may have no modules directory yet.
    platform::fileCalls().createDirectory(modules.c_str());

    StagedOutcome outcome{StagedResult::Installed, {}};
    std::vector<std::string> files;
    const std::string library = name + platform::libraryExtension();
    if (int error = extractArchive(archive.c_str(), staging.c_str(), staging.size(), &files);
        error != kExtractOk) {
        outcome = {StagedResult::ExtractionFailed,
                   "unpacking into " + staging + " failed with error " + std::to_string(error)};
    } else if (InstalledState state = checkModuleLibrary(staging + kSeparator + library, name);
               state != InstalledState::Installed) {
        outcome = {StagedResult::WrongLibrary,
                   "the archive's " + library +
                       " fails the installed check: " + installedStateWords(state)};
    } else if (std::string failure = placeFiles(staging, aside, modules, files, library);
               !failure.empty()) {
        outcome = {StagedResult::PlacingFailed, failure};
    }
    platform::fileCalls().removeTree(staging.c_str());
    platform::fileCalls().removeTree(aside.c_str());
    return outcome;
}

}  // namespace launcher
