#include "update/launcher_record.h"

#include <charconv>

#include "base/json_text.h"

namespace launcher {

namespace {

constexpr std::size_t kMaxRecordAddress = 2048;

bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool isHttpsAddress(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.size() <= scheme.size() || text.size() > kMaxRecordAddress ||
        !text.starts_with(scheme))
        return false;
    for (char c : text) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> versionKey(std::string_view text) {
    std::uint64_t key = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (text.empty() || text[0] != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        std::size_t digits = static_cast<std::size_t>(end - text.data());
        if (error != std::errc() || digits == 0 || value > 65535 || (digits > 1 && text[0] == '0'))
            return std::nullopt;
        key = (key << 16) | value;
        text.remove_prefix(digits);
    }
    if (!text.empty())
        return std::nullopt;
    return key;
}

bool parseLauncherRecord(std::string_view text, LauncherRecord& record, std::string& why) {
    Json::Value root;
    if (!parseJsonText(text.data(), text.size(), root) || !root.isObject()) {
        why = "it is not a JSON object";
        return false;
    }
    auto textMember = [&](const char* name, std::string& out) {
        const Json::Value& value = root[name];
        if (!value.isString()) {
            why = std::string("\"") + name + "\" is missing or not a string";
            return false;
        }
        out = value.asString();
        return true;
    };
    LauncherRecord read;
    if (!textMember("target", read.target) || !textMember("version", read.version) ||
        !textMember("url", read.url) || !textMember("sha512", read.sha512))
        return false;
    if (read.target.empty() || read.target.size() > 64) {
        why = "\"target\" is empty or too long";
        return false;
    }
    std::optional<std::uint64_t> key = versionKey(read.version);
    if (!key) {
        why = "\"version\" is not major.minor.build";
        return false;
    }
    read.versionKey = *key;
    if (!isHttpsAddress(read.url)) {
        why = "\"url\" is not an https address";
        return false;
    }
    if (read.sha512.size() != 128 || !isLowerHex(read.sha512)) {
        why = "\"sha512\" is not 128 lowercase hex digits";
        return false;
    }
    const Json::Value& size = root["size"];
    if (!size.isIntegral() || !size.isInt64() || size.asInt64() < 1 ||
        size.asInt64() > kMaxLauncherBytes) {
        why = "\"size\" is not a length from 1 to " + std::to_string(kMaxLauncherBytes);
        return false;
    }
    read.size = size.asInt64();
    const Json::Value& rollout = root["rollout"];
    if (!rollout.isIntegral() || !rollout.isInt() || rollout.asInt() < 0 || rollout.asInt() > 100) {
        why = "\"rollout\" is not a share from 0 to 100";
        return false;
    }
    read.rollout = rollout.asInt();
    record = std::move(read);
    return true;
}

RecordVerdict judgeLauncherRecord(const LauncherRecord& record, const RecordContext& context) {
    if (record.target != context.target)
        return RecordVerdict::OtherTarget;
    if (record.versionKey <= context.running)
        return RecordVerdict::UpToDate;
    if (context.highestBad != 0 && record.versionKey <= context.highestBad)
        return RecordVerdict::MarkedBad;
    if (context.rolloutNumber >= record.rollout)
        return RecordVerdict::NotInRollout;
    return RecordVerdict::Take;
}

std::string_view recordVerdictWords(RecordVerdict verdict) {
    switch (verdict) {
        case RecordVerdict::Take:
            return "newer: taking it";
        case RecordVerdict::UpToDate:
            return "not newer than the running version";
        case RecordVerdict::MarkedBad:
            return "that version failed here before; waiting for a newer one";
        case RecordVerdict::NotInRollout:
            return "not in rollout for this install";
        case RecordVerdict::OtherTarget:
            return "made for another build";
    }
    return "";
}

std::string_view launcherTarget() {
#if defined(_WIN32)
    constexpr std::string_view system = "windows";
#elif defined(__linux__)
    constexpr std::string_view system = "linux";
#else
    constexpr std::string_view system = "other";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    static const std::string target = std::string(system) + "-x86_64";
#elif defined(__i386__) || defined(_M_IX86)
    static const std::string target = std::string(system) + "-x86";
#elif defined(__aarch64__)
    static const std::string target = std::string(system) + "-arm64";
#else
    static const std::string target = std::string(system) + "-unknown";
#endif
    return target;
}

}  // namespace launcher
