// The one owner of the modules directory. It alone knows where the directory
// is; LOAD's whole road goes through it: is the module loaded, is it the
// manifest's, is an install of it running, install it, load it. The install
// worker and the loader are handed the paths they work on.
// Thread-safe: the directory is set at start-up, before any other thread, and
// only read afterwards; each step takes the lock of the table it reads.
#pragma once

#include <string>

#include "base/wire_codes.h"
#include "endpoint/connection.h"
#include "install/installed_check.h"

namespace launcher {

// The directory "modules" of installDirectory (the executable's directory).
std::string modulesDirectoryIn(const std::string& installDirectory);

// Keeps modules in modulesDirectoryIn(installDirectory). First it takes over
// what an earlier version kept beside modules, undoes every placing that a
// crash or a failed undo left half done, and puts in place every update an
// earlier run verified but could not put there (each logged). At start-up,
// before any other thread and before any module loads.
void openModuleStore(const std::string& installDirectory);

// Keeps modules in directory itself: for tools and tests that bring their
// own. Nothing else may run a step meanwhile.
void useModulesDirectory(const std::string& directory);

// The directory itself, for the diagnostic log.
const std::string& modulesDirectory();

// Where module name's library lies; empty when the path would be too long.
std::string moduleLibraryPath(const std::string& name);

// Is the library on disk exactly the manifest's latest version?
InstalledState checkInstalledModule(const std::string& name);

// What LOAD answers for the state of the library on disk (0, 2, 3 or 4).
LoadResult installedResult(InstalledState state);

struct LoadAnswer {
    LoadResult result;
    LoadError error;  // beside LoadFailed only
};

// LOAD of module name for a connection: loaded already or loaded now (0); a
// name the launcher refuses or the manifest lacks (6); an install joined or
// started, whose events the connection gets (2, 3 or 4 by what is on disk);
// a library that would not load (5 and why).
LoadAnswer loadForConnection(const std::string& name, ConnectionHandle connection);

// Loads the installed library of module name as it is, unchecked.
LoadError loadInstalledModule(const std::string& name);

}  // namespace launcher
