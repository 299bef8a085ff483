// Whether a fetched manifest may be used: with the vendor's keys built in,
// only when its detached signature (the manifest address followed by ".sig")
// is valid, unexpired and not older than what this user accepted before.
// Only the manifest fetch thread, one at a time, calls it.
#pragma once

#include <cstddef>

namespace launcher {

// True when the build has no keys, or the signature of these manifest bytes
// holds; then the signed serial is kept as the highest accepted. Logs why a
// manifest is refused.
bool manifestSignatureAccepted(const char* url, const char* manifest, std::size_t length);

}  // namespace launcher
