#include "base/small_file.h"

#include <vector>

#include "platform/platform.h"

namespace launcher {

bool readSmallFile(const std::string& path, std::size_t maxBytes, std::string& text) {
    platform::OpenFile file = platform::openFileForReading(path.c_str());
    if (file == platform::kNoFile)
        return false;
    // One byte more than allowed tells a long file from one that fits.
    std::vector<char> buffer(maxBytes + 1);
    std::size_t filled = 0;
    bool ok = true;
    while (filled < buffer.size()) {
        std::int64_t n =
            platform::readFromFile(file, buffer.data() + filled, buffer.size() - filled);
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    platform::closeFile(file);
    if (!ok || filled > maxBytes)
        return false;
    text.assign(buffer.data(), filled);
    return true;
}

bool replaceSmallFile(const std::string& path, const std::string& text) {
    std::string temporary = path + ".new";
    // Left by a write that was cut short.
    platform::deleteFile(temporary.c_str());
    platform::OpenFile file = platform::createNewFile(temporary.c_str());
    if (file == platform::kNoFile)
        return false;
    // Flushed before the rename: after a power loss the name holds the old
    // contents or the new ones.
    bool written =
        platform::writeToFile(file, text.data(), text.size()) && platform::flushFile(file);
    written = platform::closeFile(file) && written;
    if (written && platform::replaceFile(temporary.c_str(), path.c_str()))
        return true;
    platform::deleteFile(temporary.c_str());
    return false;
}

}  // namespace launcher
