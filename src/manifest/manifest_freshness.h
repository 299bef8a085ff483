// How long the loaded manifest may be used: until its signature's expiry.
// The manifest stays loaded for the whole run, so its expiry is checked again
// whenever something would be installed from it. Lock-free: any thread.
#pragma once

#include <cstdint>

namespace launcher {

// Records when the manifest about to be published expires (seconds since
// 1970 UTC); a build without keys never calls it, and its manifest never
// expires.
void setManifestExpiry(std::int64_t expires);

// Whether the published manifest's signature has expired at now.
bool manifestExpired(std::int64_t now);

// Whether it has expired by the system clock.
bool manifestExpiredNow();

// Forgets the expiry: for tests and for a run that starts over.
void clearManifestExpiry();

}  // namespace launcher
