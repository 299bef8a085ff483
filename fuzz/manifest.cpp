// The manifest as the fetch reads it: parsed, published, then every lookup
// for every name it lists (and a few it does not). The same bytes are read as
// the manifest's signature file too: one that is accepted must be written
// back, from its values, as the very lines it was read from.
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "manifest/manifest_lookup.h"
#include "manifest/manifest_signature.h"
#include "manifest/module_manifest.h"
#include "modules/module_loader.h"
#include "modules/module_name.h"
#include "modules/module_store.h"

using namespace launcher;

namespace {

const Json::Value* memberOf(const Json::Value* value, const std::string& key) {
    if (value == nullptr || !value->isObject())
        return nullptr;
    return value->find(key.data(), key.data() + key.size());
}

// The lookups' own keys, then every key of name's latest version record.
std::vector<std::string> keysToLookUp(const Json::Value& manifest, const std::string& name) {
    std::vector<std::string> keys{"install", "size", "sha512e", "sha512d", "latest", ""};
    const Json::Value* versions = memberOf(memberOf(&manifest, name), "versions");
    const Json::Value* record = memberOf(versions, manifestLatest(name));
    if (record != nullptr && record->isObject())
        for (const std::string& key : record->getMemberNames())
            keys.push_back(key);
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ManifestSignature signature;
    std::string why;
    if (parseManifestSignature(std::string_view(reinterpret_cast<const char*>(data), size),
                               signature, why) &&
        manifestSignatureHeader({signature.keyId, signature.manifestUrl, signature.serial,
                                 signature.signedAt, signature.expires}) != signature.header)
        std::abort();

    auto document = std::make_shared<Json::Value>();
    if (!parseJsonText(reinterpret_cast<const char*>(data), size, *document))
        return 0;
    std::vector<std::string> names{"", "echo", std::string("a\0b", 3)};
    if (document->isObject())
        for (const std::string& name : document->getMemberNames())
            names.push_back(name);
    publishManifest(document);

    for (const std::string& name : names) {
        bool listed = moduleInManifest(name);
        std::string latest = manifestLatest(name);
        std::string url = manifestInstallUrl(name);
        manifestSize(name);
        manifestSha512e(name);
        manifestSha512d(name);
        // A module that is not listed has no record to read from.
        if (!listed && (!latest.empty() || !url.empty()))
            std::abort();
        for (const std::string& key : keysToLookUp(*document, name))
            manifestLookup(name, key);
        if (isSafeModuleName(name))
            moduleLibraryPath(name);
    }
    return 0;
}
