#include "manifest/manifest_serial.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include "platform/platform.h"

namespace launcher {

std::string manifestSerialPath(const std::string& installDirectory) {
    return installDirectory + platform::pathSeparator() + "manifest-serial";
}

std::uint64_t readManifestSerial(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::uint64_t serial = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), serial);
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return serial;
}

bool writeManifestSerial(const std::string& path, std::uint64_t serial) {
    std::string temporary = path + ".new";
    // Left by a write that was cut short.
    platform::deleteFile(temporary.c_str());
    platform::OpenFile file = platform::createNewFile(temporary.c_str());
    if (file == platform::kNoFile)
        return false;
    std::string text = std::to_string(serial) + "\n";
    bool written = platform::writeToFile(file, text.data(), text.size());
    written = platform::closeFile(file) && written;
    if (written && platform::replaceFile(temporary.c_str(), path.c_str()))
        return true;
    platform::deleteFile(temporary.c_str());
    return false;
}

}  // namespace launcher
