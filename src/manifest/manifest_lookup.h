// Reads of the manifest. Every read goes through a module's "latest" version;
// a missing, null or wrongly shaped member anywhere on the way gives the
// empty text (0 for the size).
//
// {"<module>": {"latest": "1.2.3",
//               "versions": {"1.2.3": {"install": "<archive url>", "size": 1234,
//                                      "sha512e": "<hex>", "sha512d": "<hex>"}}}}
#pragma once

#include <cstdint>
#include <string>

namespace launcher {

// Text of member key of the latest version record of module name.
std::string manifestLookup(const std::string& name, const std::string& key);

std::string manifestLatest(const std::string& name);
std::string manifestInstallUrl(const std::string& name);

// The archive length, read as strtol reads it and clamped to 32 bits.
std::int32_t manifestSize(const std::string& name);

// SHA-512 of the archive and of the installed library.
std::string manifestSha512e(const std::string& name);
std::string manifestSha512d(const std::string& name);

// True when the manifest has an entry (not a null one) for name.
bool moduleInManifest(const std::string& name);

}  // namespace launcher
