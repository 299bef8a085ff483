#include "manifest/manifest_serial.h"

#include <charconv>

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
    platform::OpenFile file = platform::openFileForReading(path.c_str());
    if (file == platform::kNoFile) {
        problem = "cannot be read";
        return floor;
    }
    char buffer[kMaxSerialFile + 1];
    std::int64_t length = platform::readFromFile(file, buffer, sizeof buffer);
    platform::closeFile(file);
    std::uint64_t serial = 0;
    if (length < 0) {
        problem = "cannot be read";
        return floor;
    }
    if (static_cast<std::size_t>(length) > kMaxSerialFile ||
        !parseManifestSerial(std::string_view(buffer, static_cast<std::size_t>(length)), serial)) {
        problem = "holds no serial";
        return floor;
    }
    return serial > floor ? serial : floor;
}

bool writeManifestSerial(const std::string& path, std::uint64_t serial) {
    std::string temporary = path + ".new";
    // Left by a write that was cut short.
    platform::deleteFile(temporary.c_str());
    platform::OpenFile file = platform::createNewFile(temporary.c_str());
    if (file == platform::kNoFile)
        return false;
    std::string text = std::to_string(serial) + "\n";
    // Flushed before the rename: after a power loss the name holds the old
    // serial or the new one, never an empty file that reads as the floor.
    bool written =
        platform::writeToFile(file, text.data(), text.size()) && platform::flushFile(file);
    written = platform::closeFile(file) && written;
    if (written && platform::replaceFile(temporary.c_str(), path.c_str()))
        return true;
    platform::deleteFile(temporary.c_str());
    return false;
}

}  // namespace launcher
