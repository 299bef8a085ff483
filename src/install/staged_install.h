// Puts a verified archive's files into the modules directory all together or
// not at all, now or, when a file there cannot be replaced, at the next start.
// Stateless: installs of different modules stage into different folders, one
// module's installs never overlap (install_worker.cpp), and pending updates
// are applied at start-up before any other thread runs (module_store.cpp).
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
};

struct StagedOutcome {
    StagedResult result;
    std::string detail;  // for the diagnostic log
};

// The folder beside modules where installs unpack first: modules followed by
// ".staging". Being beside it keeps it on the same volume, so files move from
// there in one step each.
std::string stagingRoot(const std::string& modules);

// Unpacks the archive into a folder of its own below stagingRoot, checks its
// library exactly as a LOAD will, then moves every file into modules (the
// library last, so no one finds it before its companions). When a move
// fails, the moves already made are undone and what they replaced is put
// back. When what failed was a file that could not be moved aside or
// replaced (on Windows: one held open by another process), the staging
// folder stays as a pending update, marked by NAME.pending beside it, written
// last; otherwise the staging folder is gone afterwards. An install first
// removes any pending update of its module, marker first.
StagedOutcome installFromArchive(const std::string& archive, const std::string& modules,
                                 const std::string& name);

// The names of the pending updates below stagingRoot: every NAME of a marker
// file NAME.pending, sorted, as found (the caller checks that each is a
// module name).
std::vector<std::string> pendingUpdates(const std::string& modules);

enum class PendingResult {
    Applied,       // every file is in modules; marker and folder are gone
    StillPending,  // a file could not be put in place; nothing changed, it stays pending
    Discarded,     // unusable (no folder, or not the library it was kept with): removed
};

struct PendingOutcome {
    PendingResult result;
    std::string detail;  // for the diagnostic log
};

// Moves the files of module name's pending update into modules exactly as an
// install does: the library last, and every move undone when one fails.
PendingOutcome applyPendingUpdate(const std::string& modules, const std::string& name);

}  // namespace launcher
