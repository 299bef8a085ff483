#include "base/process_info.h"

#include <cstdio>

#include "platform/platform.h"

namespace launcher {

namespace {

std::string ownVersion;
std::string ownInstallDirectory;

}  // namespace

void setProcessIdentity(const std::string& version, const std::string& install) {
    ownVersion = version;
    ownInstallDirectory = install;
}

const std::string& launcherVersion() {
    return ownVersion;
}

const std::string& installDirectory() {
    return ownInstallDirectory;
}

std::string fileVersionString(const char* path) {
    std::uint16_t parts[4];
    if (path == nullptr || !platform::readFileVersion(path, parts))
        return {};
    char text[24];
    std::snprintf(text, sizeof text, "%u.%u.%u", unsigned{parts[0]}, unsigned{parts[1]},
                  unsigned{parts[2]});
    return text;
}

std::string directoryOfPath(const std::string& path, char separator) {
    for (std::size_t i = path.size(); i-- > 1;) {
        if (path[i] == separator)
            return path.substr(0, i);
    }
    return {};
}

}  // namespace launcher
