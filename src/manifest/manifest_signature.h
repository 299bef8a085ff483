// The manifest's detached signature: its file format, the bytes it covers and
// its check against the vendor's public keys. Plain functions without shared
// state: any thread may call them.
//
// The signature file is seven LF-terminated lines, in this order:
//   launcher-manifest-signature 2
//   key KEYID                  16 lowercase hex digits naming the key
//   manifest URL               the address the launchers fetch it from
//   serial N                   decimal, 0 to 2^64-1, no leading zeros
//   signed YYYY-MM-DDTHH:MM:SSZ
//   expires YYYY-MM-DDTHH:MM:SSZ
//   signature BASE64           ECDSA P-256 over SHA-256, DER-encoded
// The signature covers the first six lines exactly as written, followed by
// the manifest's exact bytes. The address line ties a signature to one
// manifest: a server cannot hand one target's manifest to another target's
// launcher.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The longest a signature may claim to be valid, from its signing time to
// its expiry. Expiry bounds how long a server can keep users on an old
// manifest; without a cap one careless signing would lift that bound.
constexpr std::int64_t kMaxSignatureValidityDays = 90;

// Longest manifest address a signature may name.
constexpr std::size_t kMaxManifestAddress = 2048;

struct ManifestSignature {
    std::string header;  // the six signed lines, newlines included
    std::string keyId;
    std::string manifestUrl;
    std::uint64_t serial = 0;
    std::int64_t signedAt = 0;  // seconds since 1970-01-01 UTC
    std::int64_t expires = 0;
    std::string signature;  // the DER bytes
};

// The values the signed lines hold.
struct SignedLines {
    std::string keyId;
    std::string manifestUrl;
    std::uint64_t serial = 0;
    std::int64_t signedAt = 0;
    std::int64_t expires = 0;
};

// Reads a signature file strictly; false, with why, when it is not one.
bool parseManifestSignature(std::string_view text, ManifestSignature& out, std::string& why);

// Whether text may stand on the manifest line: 1 to kMaxManifestAddress
// printable ASCII characters, no space.
bool isSignableAddress(std::string_view text);

// The signed lines for these values.
std::string manifestSignatureHeader(const SignedLines& lines);

// SHA-256 of the header followed by the manifest: what the key signs.
std::array<unsigned char, 32> manifestSignatureDigest(std::string_view header,
                                                      std::string_view manifest);

// The id of a PEM public key: the first 8 bytes of the SHA-256 of its DER
// SubjectPublicKeyInfo, in hex. Empty when pem is not an ECDSA P-256 public
// key.
std::string publicKeyId(const std::string& pem);

// "YYYY-MM-DDTHH:MM:SSZ" to seconds since 1970 UTC and back.
bool parseUtcTime(std::string_view text, std::int64_t& seconds);
std::string formatUtcTime(std::int64_t seconds);

// Whether signatureFile is a valid signature of manifest by one of the PEM
// public keys, for the address manifestUrl, valid for no longer than
// kMaxSignatureValidityDays, not expired at now and with a serial of at least
// lowestSerial. On success accepted receives the signed values; otherwise why
// says what is wrong.
struct SignatureCheck {
    std::string_view manifest;
    std::string_view signatureFile;
    std::string_view manifestUrl;
    std::int64_t now;
    std::uint64_t lowestSerial;
    // Where lowestSerial comes from, for the refusal.
    std::string_view lowestSource = "accepted before";
};
bool checkManifestSignature(const std::vector<std::string>& publicKeys, const SignatureCheck& check,
                            ManifestSignature& accepted, std::string& why);

}  // namespace launcher
