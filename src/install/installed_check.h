// Is a module's library on disk exactly the manifest's latest version?
#pragma once

#include <string>

namespace launcher {

enum class InstalledState {
    Installed,
    NotInstalled,    // no path, or nothing at it
    OtherVersion,    // its version text differs from "latest"
    DigestMismatch,  // right version, wrong or unreadable bytes
};

// The state in words, for the diagnostic log.
const char* installedStateWords(InstalledState state);

// Where module name's library lies in the modules directory: modules, a
// separator, the name up to its first NUL byte and the library extension;
// empty when the path would be 1024 characters or longer.
std::string moduleLibraryPath(const std::string& modules, const std::string& name);

// Existence, then version, then digest of the library at path, wherever it
// lies (an install checks what it unpacked before it puts it in place); the
// library is hashed only when its version matches. Changes nothing.
InstalledState checkModuleLibrary(const std::string& path, const std::string& name);

}  // namespace launcher
