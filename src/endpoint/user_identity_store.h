// The per-user identity on disk, in a directory of its own that only the user
// can enter: "server-identity", the server's private key and certificate,
// readable by this user alone (Windows: encrypted for the user as well), and
// "ca.pem", the certificate of the CA that issued it, which the installers
// add to the user's trust stores and remove again.
// Thread-safety: main thread only, at start-up, before the server's threads.
#pragma once

#include <string>

namespace launcher {

inline constexpr char kUserIdentityDirectory[] = "identity";
inline constexpr char kServerIdentityFile[] = "server-identity";
inline constexpr char kCaCertificateFile[] = "ca.pem";

// The server identity in directory as a PEM text (key, then certificate).
// When the directory holds none, makes a new identity (CA named caName) and
// stores it first. Empty when the stored identity is unsafe or unusable (it is
// left as it is, for an install to replace) or a new one cannot be made or
// stored; the diagnostic log says which.
std::string loadUserTlsIdentity(const std::string& directory, const std::string& caName);

}  // namespace launcher
