// A TLS identity made on this machine for the user who runs the launcher: a
// local CA of its own, allowed to vouch for the loopback names only, and the
// server certificate it issued, both ECDSA P-256. The CA's private key lives
// only inside makeUserIdentity and is wiped before it returns, so nothing can
// issue another certificate under that CA afterwards.
// Thread-safety: makeUserIdentity may run on any thread; it shares no state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

struct UserIdentity {
    std::string serverPem;      // the server's private key, then its certificate
    std::string caCertificate;  // the CA certificate (PEM), for the user's trust stores
};

// The names a certificate of the identity covers.
struct IdentityNames {
    std::vector<std::string> dnsNames;
    std::vector<std::array<std::uint8_t, 4>> ipv4Addresses;
};

// localhost and 127.0.0.1: what the CA may vouch for and what the server
// certificate names.
IdentityNames loopbackNames();

// How long the CA and the server certificate are valid from the moment they
// are made.
constexpr int kUserIdentityValidityDays = 3650;

// Makes a new identity whose CA is constrained to loopbackNames() and whose
// server certificate names serverNames (tests name others to see them
// refused); the CA's common name is caName and 8 random hex digits. False when the system's
// random source or the TLS library fails.
bool makeUserIdentity(UserIdentity& identity, const std::string& caName,
                      const IdentityNames& serverNames = loopbackNames());

}  // namespace launcher
