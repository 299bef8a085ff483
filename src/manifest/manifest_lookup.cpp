#include "manifest/manifest_lookup.h"

#include <cstdlib>
#include <limits>

#include "manifest/module_manifest.h"

namespace launcher {

namespace {

// Member key of an object; null when absent, null-valued, or when value is
// not an object at all.
const Json::Value* memberOf(const Json::Value* value, const std::string& key) {
    if (value == nullptr || !value->isObject())
        return nullptr;
    const Json::Value* member = value->find(key.data(), key.data() + key.size());
    return member == nullptr || member->isNull() ? nullptr : member;
}

// The value's text as Json::Value::asString gives it; empty for an array or
// an object, which have none.
std::string textOf(const Json::Value* value) {
    if (value == nullptr || value->isArray() || value->isObject())
        return {};
    return value->asString();
}

std::string latestOf(const Json::Value& manifest, const std::string& name) {
    return textOf(memberOf(memberOf(&manifest, name), "latest"));
}

std::string lookupIn(const Json::Value& manifest, const std::string& name, const std::string& key) {
    const Json::Value* versions = memberOf(memberOf(&manifest, name), "versions");
    if (versions == nullptr)
        return {};
    std::string latest = latestOf(manifest, name);
    if (latest.empty())
        return {};
    return textOf(memberOf(memberOf(versions, latest), key));
}

}  // namespace

std::string manifestLookup(const std::string& name, const std::string& key) {
    return lookupIn(*currentManifest(), name, key);
}

std::string manifestLatest(const std::string& name) {
    return latestOf(*currentManifest(), name);
}

std::string manifestInstallUrl(const std::string& name) {
    return manifestLookup(name, "install");
}

std::int32_t manifestSize(const std::string& name) {
    std::string text = manifestLookup(name, "size");
    if (text.empty())
        return 0;
    // strtol's long is 32 bits on some targets and 64 on others; read 64 and
    // clamp, which gives what a 32-bit strtol gives.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::string manifestSha512e(const std::string& name) {
    return manifestLookup(name, "sha512e");
}

std::string manifestSha512d(const std::string& name) {
    return manifestLookup(name, "sha512d");
}

bool moduleInManifest(const std::string& name) {
    return memberOf(currentManifest().get(), name) != nullptr;
}

}  // namespace launcher
