// Puts a verified archive's files into the modules directory all together or
// not at all, now or, when a file there is held by another process, at the
// next start; and reverses a placing that a crash ended half-way.
// Stateless: installs of different modules work in different folders, one
// module's installs never overlap (install_worker.cpp), and what the start
// does here runs before any other thread (module_store.cpp).
#pragma once

#include <string>
#include <vector>

namespace launcher {

enum class StagedResult {
    Installed,
    ExtractionFailed,  // the archive could not be unpacked; nothing changed
    WrongLibrary,      // its library is not the manifest's; nothing changed
    PlacingFailed,     // the files could not be put in place; nothing changed
    KeptPending,       // as PlacingFailed, and the verified files wait for the next start
    NotUndone,         // a placing could not be undone: the next start or install undoes it
};

struct StagedOutcome {
    StagedResult result;
    std::string detail;  // for the diagnostic log
};

// The folder beside modules where installs work: modules followed by
// ".updates". Being beside it keeps it on the same volume, so files move from
// there in one step each. Each kind of file has a folder of its own there, in
// which every module has one entry under its own name, so no module's name
// can meet another's staging:
//   unpacked/NAME   the unpacked files of an install or pending update
//   set-aside/NAME  what a placing replaced, numbered by its journal's steps
//   journal/NAME    a placing's steps; present while the placing may be half done
//   pending/NAME    present: unpacked/NAME is a complete, verified update
//   kept/           what an earlier version left that may be a file's only copy
std::string stagingRoot(const std::string& modules);

// Unpacks the archive into unpacked/NAME, checks its library exactly as a
// LOAD will, then moves every file into modules (the library last, so no one
// finds it before its companions), journal first. When a move fails, the
// moves already made are undone and what they replaced is put back. When the
// file that failed is held by another process (on Windows: open without
// delete sharing, or a loaded library), the unpacked files stay as a pending
// update, marked by pending/NAME, written last; otherwise they are gone
// afterwards. An install first reverses a half-done placing of its module
// (ending with NotUndone when it cannot yet), then removes its pending update,
// marker first.
StagedOutcome installFromArchive(const std::string& archive, const std::string& modules,
                                 const std::string& name);

// Moves into stagingRoot what an earlier version of the launcher kept in
// modules.staging: each pending update (NAME and its marker NAME.pending) to
// unpacked/ and pending/, each folder of set-aside files (NAME.replaced) that
// holds something to kept/; removes the rest, unpacked copies of archives.
// Returns a line for the diagnostic log per thing kept or moved.
std::vector<std::string> adoptEarlierStaging(const std::string& modules);

// The names that have a journal or a set-aside folder: placings that may be
// half done. Sorted; the caller checks that each is a module name.
std::vector<std::string> unfinishedPlacings(const std::string& modules);

enum class RecoveryResult {
    Nothing,   // no placing was half done; leftovers are removed, or kept in kept/
               // beside a journal that cannot be read
    Reversed,  // the placing was undone: modules is as before it, set-aside files gone
    NotYet,    // a file could not be moved back: journal and set-aside files stay
};

struct RecoveryOutcome {
    RecoveryResult result;
    std::string detail;  // for the diagnostic log
};

// Reverses a placing of module name that a crash or a failed undo left half
// done, from its journal; its set-aside files go only once modules is whole.
RecoveryOutcome recoverPlacing(const std::string& modules, const std::string& name);

// The names of the pending updates: every NAME of a marker pending/NAME,
// sorted (the caller checks that each is a module name).
std::vector<std::string> pendingUpdates(const std::string& modules);

enum class PendingResult {
    Applied,       // every file is in modules; marker and folder are gone
    StillPending,  // a file could not be put in place; nothing changed, it stays pending
    Discarded,     // unusable (no folder, not the library it was kept with, or a move
                   // that can never succeed): removed
};

struct PendingOutcome {
    PendingResult result;
    std::string detail;  // for the diagnostic log
};

// Moves the files of module name's pending update into modules exactly as an
// install does: journal first, the library last, and every move undone when
// one fails.
PendingOutcome applyPendingUpdate(const std::string& modules, const std::string& name);

}  // namespace launcher
