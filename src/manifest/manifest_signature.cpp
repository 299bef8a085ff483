#include "manifest/manifest_signature.h"

#include <mbedtls/base64.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

namespace launcher {

namespace {

constexpr std::string_view kFirstLine = "launcher-manifest-signature 2";
constexpr std::size_t kKeyIdLength = 16;
// A DER ECDSA P-256 signature is at most 72 bytes; its Base64 at most 96.
constexpr std::size_t kMaxSignatureText = 96;

// Takes the next LF-terminated line that starts with prefix; the rest of it
// goes to value.
bool takeLine(std::string_view& text, std::string_view prefix, std::string_view& value) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return false;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.starts_with(prefix))
        return false;
    value = line.substr(prefix.size());
    return true;
}

bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool parseSerial(std::string_view text, std::uint64_t& serial) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), serial);
    return error == std::errc() && end == text.data() + text.size();
}

// Every digit of text, as a number; false when one is not a digit.
bool digits(std::string_view text, int& value) {
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// The public key in pem, when it is an ECDSA P-256 one.
bool parsePublicKey(const std::string& pem, mbedtls_pk_context& key) {
    if (mbedtls_pk_parse_public_key(&key, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                    pem.size() + 1) != 0)
        return false;
    return mbedtls_pk_get_type(&key) == MBEDTLS_PK_ECKEY &&
           mbedtls_pk_ec(key)->grp.id == MBEDTLS_ECP_DP_SECP256R1;
}

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

// Verifies the digest with the key whose id is keyId; false, with why, when
// no key has that id or the signature does not match.
bool verifyWithKey(const std::vector<std::string>& publicKeys, const ManifestSignature& parsed,
                   const std::array<unsigned char, 32>& digest, std::string& why) {
    for (const std::string& pem : publicKeys) {
        if (publicKeyId(pem) != parsed.keyId)
            continue;
        mbedtls_pk_context key;
        mbedtls_pk_init(&key);
        bool valid =
            parsePublicKey(pem, key) &&
            mbedtls_pk_verify(&key, MBEDTLS_MD_SHA256, digest.data(), digest.size(),
                              reinterpret_cast<const unsigned char*>(parsed.signature.data()),
                              parsed.signature.size()) == 0;
        mbedtls_pk_free(&key);
        if (!valid)
            why = "the signature does not match the manifest (key " + parsed.keyId + ")";
        return valid;
    }
    why = "signed with key " + parsed.keyId + ", which is not one of this build's keys";
    return false;
}

}  // namespace

bool parseUtcTime(std::string_view text, std::int64_t& seconds) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return false;
    int year, month, day, hour, minute, second;
    if (!digits(text.substr(0, 4), year) || !digits(text.substr(5, 2), month) ||
        !digits(text.substr(8, 2), day) || !digits(text.substr(11, 2), hour) ||
        !digits(text.substr(14, 2), minute) || !digits(text.substr(17, 2), second))
        return false;
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return false;
    seconds = sys_days(date).time_since_epoch() / std::chrono::seconds(1) + hour * 3600 +
              minute * 60 + second;
    return true;
}

std::string formatUtcTime(std::int64_t seconds) {
    using namespace std::chrono;
    sys_seconds time{std::chrono::seconds(seconds)};
    sys_days days = floor<std::chrono::days>(time);
    year_month_day date(days);
    hh_mm_ss clock(time - days);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()));
    return text;
}

bool isSignableAddress(std::string_view text) {
    if (text.empty() || text.size() > kMaxManifestAddress)
        return false;
    for (char c : text) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

bool parseManifestSignature(std::string_view text, ManifestSignature& out, std::string& why) {
    std::string_view rest = text;
    std::string_view first, keyId, address, serial, signedAt, expires, signature;
    if (!takeLine(rest, kFirstLine, first) || !first.empty()) {
        why = "the signature file does not start with \"" + std::string(kFirstLine) + "\"";
        if (text.starts_with("launcher-manifest-signature 1\n"))
            why += " (an earlier form, which names no manifest address; sign it again)";
        return false;
    }
    if (!takeLine(rest, "key ", keyId) || keyId.size() != kKeyIdLength || !isLowerHex(keyId)) {
        why = "the signature file has no key line of 16 hex digits";
        return false;
    }
    if (!takeLine(rest, "manifest ", address) || !isSignableAddress(address)) {
        why = "the signature file has no manifest line with an address";
        return false;
    }
    if (!takeLine(rest, "serial ", serial) || !parseSerial(serial, out.serial)) {
        why = "the signature file has no serial line with a number";
        return false;
    }
    if (!takeLine(rest, "signed ", signedAt) || !parseUtcTime(signedAt, out.signedAt)) {
        why = "the signature file has no signed line with a time YYYY-MM-DDTHH:MM:SSZ";
        return false;
    }
    if (!takeLine(rest, "expires ", expires) || !parseUtcTime(expires, out.expires)) {
        why = "the signature file has no expires line with a time YYYY-MM-DDTHH:MM:SSZ";
        return false;
    }
    out.header = std::string(text.substr(0, text.size() - rest.size()));
    std::size_t decoded = 0;
    unsigned char bytes[kMaxSignatureText];
    if (!takeLine(rest, "signature ", signature) || signature.size() > kMaxSignatureText ||
        mbedtls_base64_decode(bytes, sizeof bytes, &decoded,
                              reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size()) != 0 ||
        decoded == 0) {
        why = "the signature file has no signature line in Base64";
        return false;
    }
    if (!rest.empty()) {
        why = "the signature file goes on after its signature line";
        return false;
    }
    out.keyId = std::string(keyId);
    out.manifestUrl = std::string(address);
    out.signature.assign(reinterpret_cast<const char*>(bytes), decoded);
    return true;
}

std::string manifestSignatureHeader(const SignedLines& lines) {
    return std::string(kFirstLine) + "\nkey " + lines.keyId + "\nmanifest " + lines.manifestUrl +
           "\nserial " + std::to_string(lines.serial) + "\nsigned " +
           formatUtcTime(lines.signedAt) + "\nexpires " + formatUtcTime(lines.expires) + "\n";
}

std::array<unsigned char, 32> manifestSignatureDigest(std::string_view header,
                                                      std::string_view manifest) {
    std::array<unsigned char, 32> digest{};
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    mbedtls_sha256_starts_ret(&context, 0);
    mbedtls_sha256_update_ret(&context, reinterpret_cast<const unsigned char*>(header.data()),
                              header.size());
    mbedtls_sha256_update_ret(&context, reinterpret_cast<const unsigned char*>(manifest.data()),
                              manifest.size());
    mbedtls_sha256_finish_ret(&context, digest.data());
    mbedtls_sha256_free(&context);
    return digest;
}

std::string publicKeyId(const std::string& pem) {
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    std::string id;
    unsigned char der[256];
    if (parsePublicKey(pem, key)) {
        // The DER is written at the end of the buffer.
        int length = mbedtls_pk_write_pubkey_der(&key, der, sizeof der);
        unsigned char digest[32];
        if (length > 0 &&
            mbedtls_sha256_ret(der + sizeof der - length, std::size_t(length), digest, 0) == 0)
            id = hexOf(digest, kKeyIdLength / 2);
    }
    mbedtls_pk_free(&key);
    return id;
}

bool checkManifestSignature(const std::vector<std::string>& publicKeys, const SignatureCheck& check,
                            ManifestSignature& accepted, std::string& why) {
    ManifestSignature parsed;
    if (!parseManifestSignature(check.signatureFile, parsed, why))
        return false;
    if (!verifyWithKey(publicKeys, parsed, manifestSignatureDigest(parsed.header, check.manifest),
                       why))
        return false;
    // Only signed values are trusted, so these come after the signature.
    if (parsed.manifestUrl != check.manifestUrl) {
        why = "the signature is for the manifest at " + parsed.manifestUrl + ", not " +
              std::string(check.manifestUrl);
        return false;
    }
    // Both times lie between years 0 and 9999: no overflow.
    if (parsed.expires - parsed.signedAt > kMaxSignatureValidityDays * 86400) {
        why = "the signature claims to be valid from " + formatUtcTime(parsed.signedAt) + " to " +
              formatUtcTime(parsed.expires) + ", longer than " +
              std::to_string(kMaxSignatureValidityDays) + " days";
        return false;
    }
    if (check.now >= parsed.expires) {
        why = "the manifest expired at " + formatUtcTime(parsed.expires);
        return false;
    }
    if (parsed.serial < check.lowestSerial) {
        why = "serial " + std::to_string(parsed.serial) + " is older than serial " +
              std::to_string(check.lowestSerial) + ", " + std::string(check.lowestSource);
        return false;
    }
    accepted = std::move(parsed);
    return true;
}

}  // namespace launcher
