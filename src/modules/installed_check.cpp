#include "modules/installed_check.h"

#include "app/process_info.h"
#include "install/module_digest.h"
#include "manifest/manifest_lookup.h"
#include "modules/module_loader.h"
#include "platform/platform.h"

namespace launcher {

InstalledState checkInstalledModule(const std::string& name) {
    return checkModuleLibrary(moduleDllPath(name), name);
}

InstalledState checkModuleLibrary(const std::string& path, const std::string& name) {
    if (path.empty() || !platform::pathExists(path.c_str()))
        return InstalledState::NotInstalled;
    if (fileVersionString(path.c_str()) != manifestLatest(name))
        return InstalledState::OtherVersion;
    return dllMatchesManifest(path.c_str(), name) ? InstalledState::Installed
                                                  : InstalledState::DigestMismatch;
}

}  // namespace launcher
