#include "update/update_settings.h"

#include <charconv>

#include "base/patchable_block.h"
#include "build_settings.h"

namespace launcher {

// Volatile: the compiler must read what the file holds, not what the build
// wrote there.
struct UpdateSettingsBlock {
    char marker[32];
    char text[2080];
};
extern const volatile UpdateSettingsBlock updateSettingsBlock;
const volatile UpdateSettingsBlock updateSettingsBlock = {
    "launcher update settings:", LAUNCHER_UPDATE_URL "\n" LAUNCHER_UPDATE_IDLE_SECONDS};

bool parseUpdateSettings(std::string_view text, UpdateSettings& settings) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return false;
    std::string_view url = text.substr(0, end);
    std::string_view idle = text.substr(end + 1);
    long seconds = 0;
    auto [at, error] = std::from_chars(idle.data(), idle.data() + idle.size(), seconds);
    if (error != std::errc() || at != idle.data() + idle.size() || seconds < 0 ||
        seconds > 7L * 24 * 3600)
        return false;
    if (!url.empty() && !url.starts_with("https://"))
        return false;
    settings.recordUrl = url;
    settings.idleSeconds = seconds;
    return true;
}

const UpdateSettings& updateSettings() {
    static const UpdateSettings settings = [] {
        std::string text =
            patchableBlockText(updateSettingsBlock.text, sizeof updateSettingsBlock.text);
        UpdateSettings read;
        if (!parseUpdateSettings(text, read))
            read.recordUrl.clear();
        return read;
    }();
    return settings;
}

}  // namespace launcher
