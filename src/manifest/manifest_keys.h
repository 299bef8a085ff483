// The vendor's public keys for the manifest signature, fixed into the
// executable at build time. Read-only: any thread.
#pragma once

#include <string>
#include <vector>

namespace launcher {

// The PEM public keys of this build, each a whole "-----BEGIN PUBLIC KEY-----"
// block; none when the build sets no keys, and then the manifest needs no
// signature.
std::vector<std::string> manifestPublicKeys();

}  // namespace launcher
