// The manifest's detached signature: its file format, the bytes it covers and
// its check against the vendor's public keys. Plain functions without shared
// state: any thread may call them.
//
// The signature file is five LF-terminated lines, in this order:
//   launcher-manifest-signature 1
//   key KEYID                  16 lowercase hex digits naming the key
//   serial N                   decimal, 0 to 2^64-1, no leading zeros
//   expires YYYY-MM-DDTHH:MM:SSZ
//   signature BASE64           ECDSA P-256 over SHA-256, DER-encoded
// The signature covers the first four lines exactly as written, followed by
// the manifest's exact bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct ManifestSignature {
    std::string header;  // the four signed lines, newlines included
    std::string keyId;
    std::uint64_t serial = 0;
    std::int64_t expires = 0;  // seconds since 1970-01-01 UTC
    std::string signature;     // the DER bytes
};

// Reads a signature file strictly; false, with why, when it is not one.
bool parseManifestSignature(std::string_view text, ManifestSignature& out, std::string& why);

// The signed lines for these values.
std::string manifestSignatureHeader(const std::string& keyId, std::uint64_t serial,
                                    std::int64_t expires);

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
// public keys, not expired at now and with a serial of at least lowestSerial.
// On success serial receives the signed serial; otherwise why says what is
// wrong.
struct SignatureCheck {
    std::string_view manifest;
    std::string_view signatureFile;
    std::int64_t now;
    std::uint64_t lowestSerial;
};
bool checkManifestSignature(const std::vector<std::string>& publicKeys, const SignatureCheck& check,
                            std::uint64_t& serial, std::string& why);

}  // namespace launcher
