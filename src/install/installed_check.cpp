/*
 * Builds the path of a module's library inside the modules directory and checks that file against
 * the manifest's latest record, cheapest test first. checkModuleLibrary returns NotInstalled for
 * an empty path, which moduleLibraryPath gives for an over-long one.
 */
#include "install/installed_check.h"

#include <cstring>

#include "base/process_info.h"
#include "install/module_digest.h"
#include "manifest/manifest_lookup.h"
#include "platform/file_calls.h"
#include "platform/platform.h"

namespace launcher {

namespace {

constexpr std::size_t kMaxPath = 1024;

}  // namespace

const char* installedStateWords(InstalledState state) {
    switch (state) {
        case InstalledState::NotInstalled:
            return "not installed";
        case InstalledState::OtherVersion:
            return "another version is installed";
        case InstalledState::DigestMismatch:
            return "the installed library's SHA-512 differs from the manifest's";
        // Installed is the only state left for this branch.
        default:
            return "installed";
    }
}

std::string moduleLibraryPath(const std::string& modules, const std::string& name) {
    std::string path = modules;
    path += platform::pathSeparator();
    // Appending through c_str and strlen cuts the name at its first NUL byte, so a name "a\0b"
    // yields "a" plus the extension.
    path.append(name.c_str(), std::strlen(name.c_str()));
    path += platform::libraryExtension();
    // The limit counts the separator and the extension too.
    if (path.size() >= kMaxPath)
        return {};
    return path;
}

InstalledState checkModuleLibrary(const std::string& path, const std::string& name) {
    if (path.empty() || !platform::fileCalls().pathExists(path.c_str()))
        return InstalledState::NotInstalled;
    // The version text is compared before any hashing, so a library of another version is never
    // read in full.
    if (fileVersionString(path.c_str()) != manifestLatest(name))
        return InstalledState::OtherVersion;
    return dllMatchesManifest(path.c_str(), name) ? InstalledState::Installed
                                                  : InstalledState::DigestMismatch;
}

}  // namespace launcher
