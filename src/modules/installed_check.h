// Is a module's library on disk exactly the manifest's latest version?
#pragma once

#include <string>

namespace launcher {

// Check results; the values are the LOAD results they become.
enum class InstalledState : int {
    Installed = 0,
    NotInstalled = 2,    // no path, or nothing at it
    OtherVersion = 3,    // its version text differs from "latest"
    DigestMismatch = 4,  // right version, wrong or unreadable bytes
};

// Existence, then version, then digest; the library is hashed only when its
// version matches. Changes nothing.
InstalledState checkInstalledModule(const std::string& name);

// The same check of the library at path, wherever it lies (an install checks
// what it unpacked before it puts it in place).
InstalledState checkModuleLibrary(const std::string& path, const std::string& name);

}  // namespace launcher
