#include "install/staged_install.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "install/extract_archive.h"
#include "install/installed_check.h"
#include "install/placing_journal.h"
#include "install/sha512_file.h"
#include "modules/module_name.h"
#include "platform/file_calls.h"
#include "platform/platform.h"

namespace launcher {

namespace {

const char kSeparator = platform::pathSeparator();
const char* const kUnpacked = "unpacked";
const char* const kSetAside = "set-aside";
const char* const kJournal = "journal";
const char* const kPending = "pending";
const char* const kKept = "kept";
// What an earlier version kept beside modules, with names that a module's
// name could meet.
const std::string kEarlierRootSuffix = ".staging";
const std::string kEarlierPendingSuffix = ".pending";
const std::string kEarlierAsideSuffix = ".replaced";
// A marker holds the staged library's SHA-512 as hexadecimal text.
constexpr std::size_t kDigestTextLength = 128;
// Larger than any journal of a module's files.
constexpr std::size_t kMaxJournalSize = 16 * 1024 * 1024;

std::string folder(const std::string& modules, const char* kind) {
    return stagingRoot(modules) + kSeparator + kind;
}

// The paths one module's install and pending update use below stagingRoot.
struct StagingPaths {
    std::string staging;  // the unpacked files
    std::string aside;    // what placing replaced, until modules is whole
    std::string journal;  // present: a placing may be half done
    std::string marker;   // present: staging is a complete, verified update
    std::string library;  // relative to staging and to modules
};

StagingPaths stagingPaths(const std::string& modules, const std::string& name) {
    return {folder(modules, kUnpacked) + kSeparator + name,
            folder(modules, kSetAside) + kSeparator + name,
            folder(modules, kJournal) + kSeparator + name,
            folder(modules, kPending) + kSeparator + name, name + platform::libraryExtension()};
}

// The root and its folders; each may exist already.
void makeStagingFolders(const std::string& modules) {
    const platform::FileCalls& files = platform::fileCalls();
    files.createDirectory(stagingRoot(modules).c_str());
    for (const char* kind : {kUnpacked, kSetAside, kJournal, kPending, kKept})
        files.createDirectory(folder(modules, kind).c_str());
}

bool somethingAt(const std::string& path) {
    return platform::fileCalls().pathExists(path.c_str()) ||
           platform::fileCalls().isSymbolicLink(path.c_str());
}

// Where step number index puts what it replaces.
std::string asidePath(const StagingPaths& paths, std::size_t index) {
    return paths.aside + kSeparator + std::to_string(index);
}

// Moves back, last step first, whatever the steps did: a placed file returns
// to staging (a file that is no longer in staging was placed), what it
// replaced returns from the set-aside folder, and a folder made goes again
// when it is empty. Works from what is on disk, so it may run again after
// it was itself cut short. False when a file could not be moved back.
bool reverse(const StagingPaths& paths, const std::string& modules,
             const std::vector<PlacingStep>& steps, std::string& failure) {
    const platform::FileCalls& files = platform::fileCalls();
    bool complete = true;
    for (std::size_t index = steps.size(); index-- > 0;) {
        const PlacingStep& step = steps[index];
        const std::string target = modules + kSeparator + step.relative;
        if (step.kind == PlacingStep::MakeFolder) {
            files.removeDirectory(target.c_str());
            continue;
        }
        const std::string staged = paths.staging + kSeparator + step.relative;
        if (!somethingAt(staged) && somethingAt(target) &&
            !files.replaceFile(target.c_str(), staged.c_str())) {
            // What it replaced stays aside rather than go over the new file.
            failure = target + " cannot be moved back: " + files.lastReplaceFailure().why;
            complete = false;
            continue;
        }
        const std::string aside = asidePath(paths, index);
        if (step.kind == PlacingStep::ReplaceFile && somethingAt(aside) &&
            !files.replaceFile(aside.c_str(), target.c_str())) {
            failure =
                aside + " cannot be put back as " + target + ": " + files.lastReplaceFailure().why;
            complete = false;
        }
    }
    return complete;
}

// Writes the journal whole and through to the disk; false, and no journal
// left, when it cannot be.
bool writeJournal(const std::string& path, const std::vector<PlacingStep>& steps) {
    const platform::FileCalls& files = platform::fileCalls();
    const std::string text = journalText(steps);
    platform::OpenFile file = files.createNewFile(path.c_str());
    if (file == platform::kNoFile)
        return false;
    bool written = files.writeToFile(file, text.data(), text.size()) && files.flushFile(file);
    if (files.closeFile(file) && written)
        return true;
    files.deleteFile(path.c_str());
    return false;
}

// The journal's text; false when it cannot be read or is too large to be one.
bool readJournal(const std::string& path, std::string& text) {
    const platform::FileCalls& files = platform::fileCalls();
    const std::int64_t size = files.regularFileSize(path.c_str());
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxJournalSize)
        return false;
    platform::OpenFile file = files.openFileForReading(path.c_str());
    if (file == platform::kNoFile)
        return false;
    text.assign(static_cast<std::size_t>(size) + 1, '\0');
    const std::int64_t got = files.readFromFile(file, text.data(), text.size());
    files.closeFile(file);
    if (got != size)
        return false;
    text.resize(static_cast<std::size_t>(size));
    return true;
}

enum class Placing {
    Done,
    FolderInTheWay,  // nothing changed, and nothing would at a later try
    Held,            // a file another process holds could not be moved; nothing changed
    Refused,         // a move that no later try would make; nothing changed
    NotUndone,       // and undoing failed too: the journal and set-aside files stay
};

struct PlacingOutcome {
    Placing result;
    std::string failure;
};

// The steps that place files (relative paths; a folder's ends in a
// separator), the library last: each folder level modules lacks, then each
// file, replacing or new. A folder where a file goes stops it.
PlacingOutcome planSteps(const StagingPaths& paths, const std::string& modules,
                         std::vector<std::string> files, std::vector<PlacingStep>& steps) {
    const platform::FileCalls& calls = platform::fileCalls();
    std::stable_partition(files.begin(), files.end(),
                          [&](const std::string& file) { return file != paths.library; });
    std::set<std::string> folders;
    for (const std::string& relative : files) {
        for (std::size_t at = relative.find(kSeparator); at != std::string::npos;
             at = relative.find(kSeparator, at + 1)) {
            std::string level = relative.substr(0, at);
            if (folders.insert(level).second &&
                !calls.isDirectory((modules + kSeparator + level).c_str()))
                steps.push_back({PlacingStep::MakeFolder, level});
        }
        if (relative.back() == kSeparator)
            continue;
        const std::string target = modules + kSeparator + relative;
        // A folder in the way is not ours to move: whatever is below it stays.
        if (calls.isDirectory(target.c_str()))
            return {Placing::FolderInTheWay, target + " is a folder"};
        steps.push_back(
            {somethingAt(target) ? PlacingStep::ReplaceFile : PlacingStep::PlaceNew, relative});
    }
    return {Placing::Done, {}};
}

// Moves the staged files into modules as the journal says, written first.
// On failure everything is as it was, unless undoing failed too.
PlacingOutcome placeFiles(const StagingPaths& paths, const std::string& modules,
                          const std::vector<std::string>& files) {
    const platform::FileCalls& calls = platform::fileCalls();
    std::vector<PlacingStep> steps;
    // Its set-aside files may be the only copies, and its staging folder is
    // where its placed files go back to.
    if (somethingAt(paths.journal))
        return {Placing::NotUndone, "an earlier placing is half done"};
    if (PlacingOutcome planned = planSteps(paths, modules, files, steps);
        planned.result != Placing::Done)
        return planned;
    makeStagingFolders(modules);
    calls.removeTree(paths.aside.c_str());
    if (!calls.createDirectory(paths.aside.c_str()) || !writeJournal(paths.journal, steps)) {
        calls.removeDirectory(paths.aside.c_str());
        return {Placing::Refused, "the journal " + paths.journal + " cannot be written"};
    }
    PlacingOutcome outcome{Placing::Done, {}};
    for (std::size_t index = 0; index < steps.size() && outcome.result == Placing::Done; ++index) {
        const PlacingStep& step = steps[index];
        const std::string target = modules + kSeparator + step.relative;
        if (step.kind == PlacingStep::MakeFolder) {
            // A failure (usually: it is there now) shows up when a file moves.
            calls.createDirectory(target.c_str());
            continue;
        }
        const std::string staged = paths.staging + kSeparator + step.relative;
        std::string failure;
        if (step.kind == PlacingStep::ReplaceFile &&
            !calls.replaceFile(target.c_str(), asidePath(paths, index).c_str()))
            failure = target + " cannot be moved aside";
        else if (step.kind == PlacingStep::PlaceNew && somethingAt(target))
            outcome = {Placing::Refused, target + " appeared while the files were placed"};
        else if (!calls.replaceFile(staged.c_str(), target.c_str()))
            failure = target + " cannot be put in place";
        if (!failure.empty()) {
            platform::ReplaceFailure why = calls.lastReplaceFailure();
            outcome = {why.held ? Placing::Held : Placing::Refused, failure + ": " + why.why};
        }
    }
    if (outcome.result == Placing::Done) {
        // Deleting the journal makes the placing final; what was set aside
        // is of no use from then on.
        calls.deleteFile(paths.journal.c_str());
        calls.removeTree(paths.aside.c_str());
        return outcome;
    }
    std::string undoFailure;
    if (!reverse(paths, modules, steps, undoFailure))
        return {Placing::NotUndone, outcome.failure + ", and undoing that failed: " + undoFailure};
    calls.deleteFile(paths.journal.c_str());
    calls.removeTree(paths.aside.c_str());
    return outcome;
}

// Marks the staging folder as a complete update with its library's digest,
// which the next start checks before it applies the update. False, and no
// marker left, when it cannot be written whole.
bool markPending(const StagingPaths& paths) {
    const platform::FileCalls& files = platform::fileCalls();
    std::string digest = sha512Text((paths.staging + kSeparator + paths.library).c_str());
    if (digest.empty())
        return false;
    platform::OpenFile file = files.createNewFile(paths.marker.c_str());
    if (file == platform::kNoFile)
        return false;
    bool written = files.writeToFile(file, digest.data(), digest.size()) && files.flushFile(file);
    if (files.closeFile(file) && written)
        return true;
    files.deleteFile(paths.marker.c_str());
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
// Only while no placing is half done: staging then holds copies only.
void removePending(const StagingPaths& paths) {
    platform::fileCalls().deleteFile(paths.marker.c_str());
    platform::fileCalls().removeTree(paths.staging.c_str());
}

// The entries of a folder that are (or are not) folders, sorted.
std::vector<std::string> entriesOf(const std::string& path, bool folders) {
    std::vector<std::string> entries;
    std::vector<std::string> names;
    if (!platform::fileCalls().listDirectory(path.c_str(), entries))
        return names;
    for (const std::string& entry : entries) {
        const std::string full = path + kSeparator + entry;
        if (platform::fileCalls().isSymbolicLink(full.c_str()))
            continue;
        if (platform::fileCalls().isDirectory(full.c_str()) == folders)
            names.push_back(entry);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool isEarlierName(const std::string& entry, const std::string& suffix) {
    return entry.size() > suffix.size() && entry.ends_with(suffix);
}

}  // namespace

std::string stagingRoot(const std::string& modules) {
    return modules + ".updates";
}

RecoveryOutcome recoverPlacing(const std::string& modules, const std::string& name) {
    const platform::FileCalls& files = platform::fileCalls();
    const StagingPaths paths = stagingPaths(modules, name);
    if (!somethingAt(paths.journal)) {
        // Without a journal no file was moved, or the placing was final.
        bool leftovers = somethingAt(paths.aside);
        files.removeTree(paths.aside.c_str());
        return {RecoveryResult::Nothing, leftovers ? paths.aside + " is removed" : ""};
    }
    std::string text;
    std::optional<std::vector<PlacingStep>> steps;
    if (readJournal(paths.journal, text))
        steps = parseJournal(text);
    if (!steps.has_value()) {
        // Cut short while it was written, before any file moved: the
        // set-aside folder is empty. Anything else is kept aside for good.
        if (files.removeDirectory(paths.aside.c_str()) || !somethingAt(paths.aside)) {
            files.deleteFile(paths.journal.c_str());
            return {RecoveryResult::Nothing,
                    "the journal " + paths.journal + " is no whole journal; no file had moved"};
        }
        const std::string kept = folder(modules, kKept) + kSeparator + name;
        if (somethingAt(kept) || !files.replaceFile(paths.aside.c_str(), kept.c_str()))
            return {RecoveryResult::NotYet, "the journal " + paths.journal +
                                                " cannot be read, and " + paths.aside +
                                                " holds files that may be the only copies"};
        files.deleteFile(paths.journal.c_str());
        return {RecoveryResult::Nothing,
                "the journal " + paths.journal +
                    " cannot be read; the files it set aside are kept in " + kept};
    }
    std::string failure;
    if (!reverse(paths, modules, *steps, failure))
        return {RecoveryResult::NotYet, failure};
    files.deleteFile(paths.journal.c_str());
    files.removeTree(paths.aside.c_str());
    return {RecoveryResult::Reversed, {}};
}

StagedOutcome installFromArchive(const std::string& archive, const std::string& modules,
                                 const std::string& name) {
    const StagingPaths paths = stagingPaths(modules, name);
    makeStagingFolders(modules);
    // A crash, or a failed undo, may have left an earlier placing half done:
    // its set-aside files may be the only copies, and its staging folder is
    // where its placed files go back to.
    if (RecoveryOutcome recovery = recoverPlacing(modules, name);
        recovery.result == RecoveryResult::NotYet)
        return {StagedResult::NotUndone,
                "an earlier placing is half done and cannot be undone yet: " + recovery.detail};
    // What an earlier install left behind (the process ended in between), or
    // kept for the next start: this install brings a newer one.
    removePending(paths);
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
        // A held file may be free at another start; until then the verified
        // files wait here, complete once the marker is written.
        if (placing.result == Placing::Held && markPending(paths))
            return {StagedResult::KeptPending, placing.failure};
        // Its staging folder is where the placed files go back to.
        if (placing.result == Placing::NotUndone)
            return {StagedResult::NotUndone, placing.failure};
        outcome = {StagedResult::PlacingFailed, placing.failure};
    }
    platform::fileCalls().removeTree(paths.staging.c_str());
    return outcome;
}

std::vector<std::string> adoptEarlierStaging(const std::string& modules) {
    const platform::FileCalls& files = platform::fileCalls();
    const std::string earlier = modules + kEarlierRootSuffix;
    std::vector<std::string> log;
    if (!files.isDirectory(earlier.c_str()) || files.isSymbolicLink(earlier.c_str()))
        return log;
    makeStagingFolders(modules);
    // Pending updates first: a marker names its folder, whatever the folder's
    // name ends with.
    std::set<std::string> adopted;
    for (const std::string& entry : entriesOf(earlier, false)) {
        if (!isEarlierName(entry, kEarlierPendingSuffix))
            continue;
        const std::string name = entry.substr(0, entry.size() - kEarlierPendingSuffix.size());
        const std::string unpacked = earlier + kSeparator + name;
        if (!isSafeModuleName(name) || !files.isDirectory(unpacked.c_str()))
            continue;
        const StagingPaths paths = stagingPaths(modules, name);
        // An update kept by this version is newer.
        if (somethingAt(paths.marker) || somethingAt(paths.journal))
            continue;
        files.removeTree(paths.staging.c_str());
        if (files.replaceFile(unpacked.c_str(), paths.staging.c_str()) &&
            files.replaceFile((earlier + kSeparator + entry).c_str(), paths.marker.c_str())) {
            adopted.insert(name);
            log.push_back("install " + name + ": the update an earlier version kept in " +
                          unpacked + " is moved to " + paths.staging);
        }
    }
    std::vector<std::string> entries;
    files.listDirectory(earlier.c_str(), entries);
    for (const std::string& entry : entries) {
        const std::string path = earlier + kSeparator + entry;
        if (isEarlierName(entry, kEarlierAsideSuffix) && files.isDirectory(path.c_str()) &&
            !files.isSymbolicLink(path.c_str()) && !files.removeDirectory(path.c_str())) {
            // Its files may be the only copies of what an interrupted
            // placing replaced; nothing tells where each one belongs.
            const std::string kept = folder(modules, kKept) + kSeparator + entry;
            if (!somethingAt(kept) && files.replaceFile(path.c_str(), kept.c_str()))
                log.push_back("install: files an earlier version set aside in " + path +
                              " are kept in " + kept);
            else
                log.push_back("install: files an earlier version set aside in " + path +
                              " stay there");
            continue;
        }
        // Unpacked copies of archives, and markers of nothing.
        files.removeTree(path.c_str());
    }
    files.removeDirectory(earlier.c_str());
    return log;
}

std::vector<std::string> unfinishedPlacings(const std::string& modules) {
    std::vector<std::string> names = entriesOf(folder(modules, kJournal), false);
    for (const std::string& name : entriesOf(folder(modules, kSetAside), true))
        names.push_back(name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> pendingUpdates(const std::string& modules) {
    return entriesOf(folder(modules, kPending), false);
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
    PlacingOutcome placing = placeFiles(paths, modules, files);
    switch (placing.result) {
        case Placing::Done:
            removePending(paths);
            return {PendingResult::Applied, {}};
        case Placing::Refused:
            // No later start would do better; the archive is still there
            // for an install.
            removePending(paths);
            return {PendingResult::Discarded,
                    placing.failure + "; " + paths.staging + " is removed"};
        case Placing::NotUndone:
            // The journal stays: the next start undoes the rest first.
            platform::fileCalls().deleteFile(paths.marker.c_str());
            return {PendingResult::Discarded, placing.failure +
                                                  "; the next start or install of the module "
                                                  "undoes the rest"};
        default:
            return {PendingResult::StillPending, placing.failure};
    }
}

}  // namespace launcher
