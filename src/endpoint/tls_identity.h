// The endpoint's private key and certificate chain. A build either carries
// them inside the executable, as one Base64 text decoded in memory only, or
// (userTlsIdentityBuild) uses an identity made on the machine for its user,
// kept in the "identity" directory beside the executable.
// Thread-safety: main thread only, before the server's threads exist.
#pragma once

#include <string>

namespace launcher {

// Base64 of the PEM text: the private key, the server certificate, then its
// issuers. Defined by the generated identity source linked into the program.
extern const char* const embeddedTlsIdentityText;

// True when this build serves the user's own identity; its embedded text is
// empty then. Defined beside embeddedTlsIdentityText.
extern const bool userTlsIdentityBuild;

// The PEM text, NUL-terminated: the embedded one decoded, or the user's one
// read (made and stored first when there is none). Cached for the life of the
// process after the first successful call; null when there is none to serve.
const char* loadTlsIdentity();

// Where the user's identity is kept: "identity" beside the executable; empty
// when the executable's directory cannot be found.
std::string userTlsIdentityDirectory();

}  // namespace launcher
