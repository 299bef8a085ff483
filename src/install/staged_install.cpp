#include "install/staged_install.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "install/extract_archive.h"
#include "install/installed_check.h"
#include "install/sha512_file.h"
#include "platform/file_calls.h"
#include "platform/platform.h"

namespace launcher {

namespace {

const char kSeparator = platform::pathSeparator();
const std::string kPendingSuffix = ".pending";
// A marker holds the staged library's SHA-512 as hexadecimal text.
constexpr std::size_t kDigestTextLength = 128;

// The paths one module's install and pending update use below stagingRoot.
struct StagingPaths {
    std::string root;
    std::string staging;  // the unpacked files
    std::string aside;    // what placing replaced, until it is done
    std::string marker;   // present: staging is a complete, verified update
    std::string library;  // relative to staging and to modules
};

StagingPaths stagingPaths(const std::string& modules, const std::string& name) {
    std::string root = stagingRoot(modules);
    return {root, root + kSeparator + name, root + kSeparator + name + ".replaced",
            root + kSeparator + name + kPendingSuffix, name + platform::libraryExtension()};
}

// One file moved into place, and where what it replaced was put aside.
struct Placed {
    std::string staged;
    std::string target;
    std::string previous;  // empty when nothing was at target
};

enum class Placing {
    Done,
    FolderInTheWay,  // nothing changed, and nothing would at a later try
    FileRefused,     // a file could not be moved aside or replaced; nothing changed
    NotUndone,       // and undoing failed too: staging misses a file
};

struct PlacingOutcome {
    Placing result;
    std::string failure;
};

// What placing has done so far, undone in reverse when a step fails.
struct Moves {
    std::vector<Placed> placed;
    std::vector<std::string> madeFolders;  // in modules, in the order made
};

// Makes one folder level in modules, remembered when it is new; a failure
// (usually: it exists) shows up when a file moves.
void makeFolder(Moves& moves, const std::string& path) {
    if (platform::fileCalls().createDirectory(path.c_str()))
        moves.madeFolders.push_back(path);
}

// Makes the folder levels of relative below root, up to its last separator.
void createLevels(Moves& moves, const std::string& root, const std::string& relative) {
    for (std::size_t at = relative.find(kSeparator); at != std::string::npos;
         at = relative.find(kSeparator, at + 1))
        makeFolder(moves, root + kSeparator + relative.substr(0, at));
}

// Undoes the moves in reverse order: each file goes back to staging, what it
// replaced comes back, and the folders placing made go again (one that holds
// something of someone else's stays). False when a file could not be moved
// back.
bool undo(Moves& moves) {
    bool complete = true;
    for (auto it = moves.placed.rbegin(); it != moves.placed.rend(); ++it) {
        if (!it->staged.empty() &&
            !platform::fileCalls().replaceFile(it->target.c_str(), it->staged.c_str()))
            complete = false;
        if (!it->previous.empty() &&
            !platform::fileCalls().replaceFile(it->previous.c_str(), it->target.c_str()))
            complete = false;
    }
    for (auto it = moves.madeFolders.rbegin(); it != moves.madeFolders.rend(); ++it)
        platform::fileCalls().removeDirectory(it->c_str());
    return complete;
}

PlacingOutcome refused(Moves& moves, const std::string& failure) {
    return {undo(moves) ? Placing::FileRefused : Placing::NotUndone, failure};
}

// Moves the staged files into modules; the library goes last. On failure
// everything is as it was, unless undoing failed too.
PlacingOutcome placeFiles(const StagingPaths& paths, const std::string& modules,
                          std::vector<std::string> files) {
    Moves moves;
    std::stable_partition(files.begin(), files.end(),
                          [&](const std::string& file) { return file != paths.library; });
    platform::fileCalls().createDirectory(paths.aside.c_str());
    for (const std::string& relative : files) {
        createLevels(moves, modules, relative);
        if (relative.back() == kSeparator) {
            makeFolder(moves, modules + kSeparator + relative);
            continue;
        }
        Placed move{paths.staging + kSeparator + relative, modules + kSeparator + relative, {}};
        // A folder in the way is not ours to move: whatever is below it stays.
        if (platform::fileCalls().isDirectory(move.target.c_str())) {
            bool undone = undo(moves);
            return {undone ? Placing::FolderInTheWay : Placing::NotUndone,
                    move.target + " is a folder"};
        }
        if (platform::fileCalls().pathExists(move.target.c_str()) ||
            platform::fileCalls().isSymbolicLink(move.target.c_str())) {
            std::string previous = paths.aside + kSeparator + std::to_string(moves.placed.size());
            if (!platform::fileCalls().replaceFile(move.target.c_str(), previous.c_str()))
                return refused(moves, move.target + " cannot be moved aside");
            move.previous = previous;
        }
        if (!platform::fileCalls().replaceFile(move.staged.c_str(), move.target.c_str())) {
            move.staged.clear();  // nothing of ours at target to take back
            moves.placed.push_back(move);
            return refused(moves, move.target + " cannot be put in place");
        }
        moves.placed.push_back(move);
    }
    return {Placing::Done, {}};
}

// Marks the staging folder as a complete update with its library's digest,
// which the next start checks before it applies the update. False, and no
// marker left, when it cannot be written whole.
bool markPending(const StagingPaths& paths) {
    std::string digest = sha512Text((paths.staging + kSeparator + paths.library).c_str());
    if (digest.empty())
        return false;
    platform::OpenFile file = platform::fileCalls().createNewFile(paths.marker.c_str());
    if (file == platform::kNoFile)
        return false;
    bool written = platform::fileCalls().writeToFile(file, digest.data(), digest.size());
    if (platform::fileCalls().closeFile(file) && written)
        return true;
    platform::fileCalls().deleteFile(paths.marker.c_str());
    return false;
}

// The digest text a marker holds; empty when it cannot be read.
std::string markedDigest(const std::string& marker) {
    const platform::FileCalls& files = platform::fileCalls();
    platform::OpenFile file = files.openFileForReading(marker.c_str());
    if (file == platform::kNoFile)
        return {};
    std::string text(kDigestTextLength + 1, '\0');
    std::int64_t got = files.readFromFile(file, text.data(), text.size());
    files.closeFile(file);
    // Longer than a digest is no marker of ours.
    if (got != static_cast<std::int64_t>(kDigestTextLength))
        return {};
    text.resize(kDigestTextLength);
    return text;
}

// Every file and folder below staging, as paths relative to it (a folder's
// with a separator at its end), sorted. False when a folder cannot be read.
bool stagedFiles(const std::string& staging, const std::string& relative,
                 std::vector<std::string>& files) {
    std::vector<std::string> names;
    if (!platform::fileCalls().listDirectory((staging + kSeparator + relative).c_str(), names))
        return false;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = relative + name;
        if (!platform::fileCalls().isDirectory((staging + kSeparator + path).c_str())) {
            files.push_back(path);
            continue;
        }
        files.push_back(path + kSeparator);
        if (!stagedFiles(staging, path + kSeparator, files))
            return false;
    }
    return true;
}

// Marker first: a folder is never found marked while it is being removed.
void removePending(const StagingPaths& paths) {
    platform::fileCalls().deleteFile(paths.marker.c_str());
    platform::fileCalls().removeTree(paths.staging.c_str());
    platform::fileCalls().removeTree(paths.aside.c_str());
}

}  // namespace

std::string stagingRoot(const std::string& modules) {
    return modules + ".staging";
}

StagedOutcome installFromArchive(const std::string& archive, const std::string& modules,
                                 const std::string& name) {
    const StagingPaths paths = stagingPaths(modules, name);
    // What an earlier install left behind (the process ended in between), or
    // kept for the next start: this install brings a newer one.
    removePending(paths);
    platform::fileCalls().createDirectory(paths.root.c_str());
    // A fresh installation may have no modules directory yet.
    platform::fileCalls().createDirectory(modules.c_str());

    StagedOutcome outcome{StagedResult::Installed, {}};
    std::vector<std::string> files;
    if (int error =
            extractArchive(archive.c_str(), paths.staging.c_str(), paths.staging.size(), &files);
        error != kExtractOk) {
        outcome = {
            StagedResult::ExtractionFailed,
            "unpacking into " + paths.staging + " failed with error " + std::to_string(error)};
    } else if (InstalledState state =
                   checkModuleLibrary(paths.staging + kSeparator + paths.library, name);
               state != InstalledState::Installed) {
        outcome = {StagedResult::WrongLibrary,
                   "the archive's " + paths.library +
                       " fails the installed check: " + installedStateWords(state)};
    } else if (PlacingOutcome placing = placeFiles(paths, modules, files);
               placing.result != Placing::Done) {
        outcome = {StagedResult::PlacingFailed, placing.failure};
        // Another start may find the file free; until then the verified
        // files wait here, complete once the marker is written.
        if (placing.result == Placing::FileRefused && markPending(paths)) {
            platform::fileCalls().removeTree(paths.aside.c_str());
            return {StagedResult::KeptPending, placing.failure};
        }
    }
    platform::fileCalls().removeTree(paths.staging.c_str());
    platform::fileCalls().removeTree(paths.aside.c_str());
    return outcome;
}

std::vector<std::string> pendingUpdates(const std::string& modules) {
    const std::string root = stagingRoot(modules);
    std::vector<std::string> entries;
    std::vector<std::string> names;
    if (!platform::fileCalls().listDirectory(root.c_str(), entries))
        return names;
    for (const std::string& entry : entries) {
        if (entry.size() <= kPendingSuffix.size() || !entry.ends_with(kPendingSuffix))
            continue;
        // A folder of that name is another module's staging folder.
        std::string path = root + kSeparator + entry;
        if (platform::fileCalls().isDirectory(path.c_str()) ||
            platform::fileCalls().isSymbolicLink(path.c_str()))
            continue;
        names.push_back(entry.substr(0, entry.size() - kPendingSuffix.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

PendingOutcome applyPendingUpdate(const std::string& modules, const std::string& name) {
    const StagingPaths paths = stagingPaths(modules, name);
    if (!platform::fileCalls().isDirectory(paths.staging.c_str())) {
        platform::fileCalls().deleteFile(paths.marker.c_str());
        return {PendingResult::Discarded, "its marker is there without its folder " +
                                              paths.staging + "; the marker is removed"};
    }
    const std::string library = paths.staging + kSeparator + paths.library;
    if (!fileMatchesSha512(library.c_str(), markedDigest(paths.marker).c_str())) {
        removePending(paths);
        return {PendingResult::Discarded, library + " is not the library that was verified; " +
                                              paths.staging + " is removed"};
    }
    std::vector<std::string> files;
    if (!stagedFiles(paths.staging, {}, files))
        return {PendingResult::StillPending, paths.staging + " cannot be read"};
    // What an earlier run may have left there.
    platform::fileCalls().removeTree(paths.aside.c_str());
    PlacingOutcome placing = placeFiles(paths, modules, files);
    switch (placing.result) {
        case Placing::Done:
            removePending(paths);
            return {PendingResult::Applied, {}};
        case Placing::NotUndone:
            // A file it took back is missing from the folder: applied later,
            // the update would be incomplete.
            removePending(paths);
            return {PendingResult::Discarded, placing.failure + ", and undoing that failed; " +
                                                  paths.staging + " is removed"};
        default:
            platform::fileCalls().removeTree(paths.aside.c_str());
            return {PendingResult::StillPending, placing.failure};
    }
}

}  // namespace launcher
