// Links a launcher whose install-path file calls fail as the environment
// variable LAUNCHER_TEST_FILE_FAULTS says, for the end-to-end fault table on
// every platform. One fault, for the life of the process:
//   "disk-full BYTES PATTERN"  writes to matching files fail past BYTES in all
//   "short-write PATTERN"      each write to a matching file stores half
//   "failed-rename PATTERN"    renames from a matching path fail
//   "locked PATTERN"           a matching path cannot be opened, deleted or replaced
//   "crash-after-renames N PATTERN"  the process ends at the rename into a matching
//                              path after N such renames
// A pattern matches every path that contains it.
#include <cstdlib>
#include <sstream>
#include <string>

#include "fault_files.h"

namespace {

launcher::FileFaults faultsFrom(const char* text) {
    std::istringstream words(text != nullptr ? text : "");
    std::string kind;
    std::string pattern;
    words >> kind;
    if (kind == "disk-full") {
        std::int64_t bytes = -1;
        words >> bytes >> pattern;
        return launcher::diskFull(bytes, pattern);
    }
    if (kind == "crash-after-renames") {
        int renames = -1;
        words >> renames >> pattern;
        return launcher::crashAfterRenames(renames, pattern);
    }
    words >> pattern;
    if (kind == "short-write")
        return launcher::shortWrites(pattern);
    if (kind == "failed-rename")
        return launcher::failedRenames(pattern);
    if (kind == "locked")
        return launcher::locked(pattern);
    return {};
}

// Switched on before main, so no install can run without it; never ended.
const launcher::FaultyFiles* const faulty =
    new launcher::FaultyFiles(faultsFrom(std::getenv("LAUNCHER_TEST_FILE_FAULTS")));

}  // namespace
