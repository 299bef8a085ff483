// Whether a fetched manifest may be used: with the vendor's keys built in,
// only when its detached signature (the manifest address followed by ".sig")
// is valid, names that address, is unexpired and is not older than what this
// user accepted before nor than the build's floor. Only the manifest fetch
// thread, one at a time, calls it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace launcher {

// True when the build has no keys (expires is then left alone), or the
// signature of these manifest bytes holds; then the signed serial is kept as
// the highest accepted and expires receives the signature's expiry. Logs why
// a manifest is refused.
bool manifestSignatureAccepted(const char* url, const char* manifest, std::size_t length,
                               std::int64_t& expires);

}  // namespace launcher
