// The launcher record: what the vendor publishes beside a target's manifest
// about the newest launcher, and what a running launcher makes of it. Plain
// functions without shared state: any thread may call them.
//
// The record is a JSON object, signed like the manifest (its detached
// signature names the record's own address):
//   "target"   the build it is for, as launcherTarget() names it
//   "version"  "major.minor.build", each 0 to 65535
//   "url"      https address of the executable itself
//   "size"     its length in bytes, 1 to kMaxLauncherBytes
//   "sha512"   its SHA-512, 128 lowercase hex digits
//   "rollout"  the share of installs that take it, 0 to 100 (percent)
// Other members are ignored, so that later records can say more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The largest launcher executable a record may announce.
constexpr std::int64_t kMaxLauncherBytes = 64 << 20;

// A version "major.minor.build" as one number that orders like the version.
std::optional<std::uint64_t> versionKey(std::string_view text);

struct LauncherRecord {
    std::string target;
    std::string version;
    std::uint64_t versionKey = 0;
    std::string url;
    std::int64_t size = 0;
    std::string sha512;
    int rollout = 0;
};

// Reads the record strictly; false, with why, when it is not one.
bool parseLauncherRecord(std::string_view text, LauncherRecord& record, std::string& why);

// What a running launcher does with a valid record.
enum class RecordVerdict {
    Take,          // download, verify and stage it
    UpToDate,      // not newer than the running version
    MarkedBad,     // that version (or a newer one) failed here before
    NotInRollout,  // this install's number is not below the share
    OtherTarget,   // made for another build
};

struct RecordContext {
    std::string_view target;       // launcherTarget()
    std::uint64_t running = 0;     // versionKey of the running launcher
    std::uint64_t highestBad = 0;  // of versions that failed here; 0 for none
    int rolloutNumber = 0;         // this install's number, 0 to 99
};

RecordVerdict judgeLauncherRecord(const LauncherRecord& record, const RecordContext& context);

// The words the log gives a verdict.
std::string_view recordVerdictWords(RecordVerdict verdict);

// The build this launcher is: "linux-x86_64", "windows-x86", "windows-x86_64",
// and so on.
std::string_view launcherTarget();

}  // namespace launcher
