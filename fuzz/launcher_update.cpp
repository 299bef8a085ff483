// What a launcher update reads from outside or from the disk: the launcher
// record (from the vendor's server), the starter's state file and the
// settings block. Whatever is accepted must hold what the readers promise,
// and a state written back must read as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "update/launcher_record.h"
#include "update/update_settings.h"
#include "update/update_state.h"

using namespace launcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;

    LauncherRecord record;
    if (parseLauncherRecord(text, record, why)) {
        if (record.size < 1 || record.size > kMaxLauncherBytes || record.sha512.size() != 128 ||
            record.rollout < 0 || record.rollout > 100 ||
            versionKey(record.version) != record.versionKey || !record.url.starts_with("https://"))
            std::abort();
        for (int number : {0, 50, 99})
            judgeLauncherRecord(record, {launcherTarget(), record.versionKey - 1, 0, number});
    }

    UpdateState state;
    if (parseUpdateState(text, state, why)) {
        UpdateState again;
        std::string formatted = formatUpdateState(state);
        if (!parseUpdateState(formatted, again, why) || formatUpdateState(again) != formatted)
            std::abort();
        std::vector<StagedVersion> staged;
        for (const std::string* version : {&state.good, &state.bad, &state.trying})
            if (!version->empty())
                staged.push_back({*version, *versionKey(*version)});
        LauncherChoice choice = chooseLauncher(state, staged, 0);
        // Never a version at or below the highest bad one.
        std::uint64_t bad = state.bad.empty() ? 0 : *versionKey(state.bad);
        for (const std::string* chosen : {&choice.good, &choice.trial})
            if (!chosen->empty() && *versionKey(*chosen) <= bad)
                std::abort();
    }

    UpdateSettings settings;
    if (parseUpdateSettings(text, settings) &&
        (settings.idleSeconds < 0 ||
         (!settings.recordUrl.empty() && !settings.recordUrl.starts_with("https://"))))
        std::abort();
    return 0;
}
