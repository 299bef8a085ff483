#include "manifest/manifest_serial.h"

#include <charconv>

#include "base/diagnostic_log.h"
#include "base/small_file.h"
#include "build_settings.h"
#include "platform/platform.h"

namespace launcher {

namespace {

// Twenty digits and a CR LF fit; anything longer is no serial.
constexpr std::size_t kMaxSerialFile = 32;

}  // namespace

std::string manifestSerialPath(const std::string& installDirectory) {
    return installDirectory + platform::pathSeparator() + "manifest-serial";
}

std::uint64_t manifestSerialFloor() {
    return LAUNCHER_MANIFEST_SERIAL_FLOOR;
}

bool parseManifestSerial(std::string_view text, std::uint64_t& serial) {
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), serial);
    return error == std::errc() && end == text.data() + text.size();
}

std::uint64_t lowestManifestSerial(const std::string& path, std::uint64_t floor,
                                   std::string& problem) {
    problem.clear();
    if (!platform::pathExists(path.c_str()))
        return floor;
    std::string text;
    std::uint64_t serial = 0;
    if (!readSmallFile(path, kMaxSerialFile, text)) {
        // A regular file that reads as too long holds no serial either.
        problem =
            platform::regularFileSize(path.c_str()) > 0 ? "holds no serial" : "cannot be read";
        return floor;
    }
    if (!parseManifestSerial(text, serial)) {
        problem = "holds no serial";
        return floor;
    }
    return serial > floor ? serial : floor;
}

std::uint64_t lowestKeptSerial(const std::string& path, std::string_view what, bool& damaged) {
    std::uint64_t floor = manifestSerialFloor();
    std::string problem;
    std::uint64_t lowest = lowestManifestSerial(path, floor, problem);
    damaged = !problem.empty();
    // A damaged file must not reopen the door to old signatures: the floor
    // still holds.
    if (damaged)
        logDiagnostic(std::string(what) + ": " + path + " " + problem +
                      "; taking this build's floor " + std::to_string(floor) +
                      " as the lowest serial");
    return lowest;
}

bool writeManifestSerial(const std::string& path, std::uint64_t serial) {
    return replaceSmallFile(path, std::to_string(serial) + "\n");
}

}  // namespace launcher
