// Puts a verified archive's files into the modules directory all together or
// not at all. Stateless: installs of different modules stage into different
// folders, and one module's installs never overlap (install_worker.cpp).
#pragma once

#include <string>

namespace launcher {

enum class StagedResult {
    Installed,
    ExtractionFailed,  // the archive could not be unpacked; nothing changed
    WrongLibrary,      // its library is not the manifest's; nothing changed
    PlacingFailed,     // the files could not be put in place; nothing changed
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
// back. The staging folder is gone afterwards, whatever the outcome.
StagedOutcome installFromArchive(const std::string& archive, const std::string& modules,
                                 const std::string& name);

}  // namespace launcher
