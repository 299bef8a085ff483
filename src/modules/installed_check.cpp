#include "modules/installed_check.h"

#include "app/process_info.h"
#include "install/module_digest.h"
#include "manifest/manifest_lookup.h"
#include "modules/module_loader.h"
#include "platform/platform.h"

int checkInstalledModule(const std::string& name) {
    std::string path = moduleDllPath(name);
    if (path.empty() || !platform::pathExists(path.c_str()))
        return NotInstalled;
    if (fileVersionString(path.c_str()) != manifestLatest(name))
        return OtherVersion;
    return dllMatchesManifest(path.c_str(), name) ? Installed : DigestMismatch;
}
