// The per-user identity on disk, in a directory of its own that only the user
// can enter: "server-identity", the server's private key and certificate,
// readable by this user alone (Windows: encrypted for the user as well), and
// "ca.pem", the certificate of the CA that issued it, which the installers
// add to the user's trust stores and remove again.
// Thread-safety: main thread only, at start-up, before the server's threads.
#pragma once

#include <mbedtls/x509.h>

#include <chrono>
#include <string>

namespace launcher {

inline constexpr char kUserIdentityDirectory[] = "identity";
inline constexpr char kServerIdentityFile[] = "server-identity";
inline constexpr char kCaCertificateFile[] = "ca.pem";

// The server identity in directory as a PEM text (key, then certificate).
// When the directory holds none, makes a new identity (CA named caName) and
// stores it first. Empty when the stored identity is unsafe or unusable, or
// its CA certificate is there without the server's key (left as they are, for
// an install to replace), or a new one cannot be made or stored; the
// diagnostic log says which.
std::string loadUserTlsIdentity(const std::string& directory, const std::string& caName);

// An install makes the identity anew in the last year of its certificates,
// so that the browsers go on trusting the launcher.
inline constexpr int kUserIdentityRenewalDays = 365;

// What an install is to do with the identity in directory.
enum class StoredIdentity {
    Absent,      // nothing there: the launcher makes one at its first start
    Good,        // keep it
    RenewalDue,  // usable, but a certificate of it ends within the renewal days, or has ended
    Broken,      // unsafe, damaged, or a CA certificate without the server's key: replace it
};

// Judged by the certificates themselves (their end of validity), as of today.
StoredIdentity checkUserTlsIdentity(const std::string& directory, std::chrono::sys_days today);

// True when a certificate valid until `end` (UTC) has fewer than `days` whole
// days left after the start of today, or `end` is no date at all.
bool endsWithin(const mbedtls_x509_time& end, std::chrono::sys_days today, int days);

}  // namespace launcher
