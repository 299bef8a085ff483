// The manifest signature: its strict file format, the check against the
// build's keys (key id, signature, address, validity, expiry, serial), and
// the kept serial with the build's floor.
#include "manifest/manifest_signature.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "manifest/manifest_serial.h"

namespace launcher {
namespace {

// The signed bytes; any change to them, even one trailing space, must make the check fail.
constexpr std::string_view kManifest = R"({"echo":{"latest":"1.0.0"}})";
// The fixed "now" for every check; UtcTimes shows its text form.
constexpr std::int64_t kNow = 1800000000;
constexpr std::int64_t kDay = 86400;

// The address the launcher checks against. A signature names its own address, and the two must
// match byte for byte.
constexpr std::string_view kAddress = "https://win32.config.example.com/online/win.json";

// A throwaway P-256 key pair in memory that signs like the vendor's tool.
class TestKey {
  public:
    // Seeds the random generator from the entropy source, generates a P-256 key, writes its public
    // half as PEM, and derives the id the header carries.
    TestKey() {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_pk_init(&key_);
        // The buffer is zero-filled and read as a C string at the assignment below.
        unsigned char pem[512] = {};
        EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0), 0);
        EXPECT_EQ(mbedtls_pk_setup(&key_, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
        EXPECT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key_),
                                      mbedtls_ctr_drbg_random, &drbg_),
                  0);
        EXPECT_EQ(mbedtls_pk_write_pubkey_pem(&key_, pem, sizeof pem), 0);
        publicPem = reinterpret_cast<char*>(pem);
        id = publicKeyId(publicPem);
    }
    ~TestKey() {
        mbedtls_pk_free(&key_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }

    // Signed at signedAt (by default a day before expires) for address.
    std::string sign(std::string_view manifest, std::uint64_t serial, std::int64_t expires,
                     std::string_view address = kAddress, std::int64_t signedAt = -1) {
        // When signedAt is left at -1, it is set a day before expiry: expires kNow + 60 gives
        // signed kNow + 60 - 86400, which FileFormatIsStrict checks.
        std::string header = manifestSignatureHeader(
            {id, std::string(address), serial, signedAt < 0 ? expires - 86400 : signedAt, expires});
        // The digest covers the header and the manifest together, so changing the key id, address,
        // serial, dates or manifest all break the check.
        auto digest = manifestSignatureDigest(header, manifest);
        unsigned char der[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
        std::size_t length = 0;
        EXPECT_EQ(mbedtls_pk_sign(&key_, MBEDTLS_MD_SHA256, digest.data(), digest.size(), der,
                                  &length, mbedtls_ctr_drbg_random, &drbg_),
                  0);
        unsigned char text[256];
        std::size_t textLength = 0;
        mbedtls_base64_encode(text, sizeof text, &textLength, der, length);
        // The file is the header lines followed by one last line, "signature " plus the base64 of
        // the DER signature, ending in a newline.
        return header + "signature " + std::string(reinterpret_cast<char*>(text), textLength) +
               "\n";
    }

    std::string publicPem;
    std::string id;

  private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_pk_context key_;
};

// Where the signature line of a signature file starts.
std::size_t signatureLine(const std::string& text) {
    // The + 1 skips the newline, giving the offset where the signature line starts, which is also
    // the length of the header. If no such line exists, npos + 1 wraps to 0.
    return text.find("\nsignature ") + 1;
}

TEST(ManifestSignature, ChecksKeySignatureExpiryAndSerial) {
    TestKey signer, other;
    // The signer's key is second, so the check must try every built-in key, not just the first.
    std::vector<std::string> keys{other.publicPem, signer.publicPem};
    EXPECT_EQ(signer.id.size(), 16u);
    EXPECT_NE(signer.id, other.id);
    // Serial 7, expiring a minute after kNow; every accepted case below must come back with
    // exactly these two values.
    std::string good = signer.sign(kManifest, 7, kNow + 60);

    struct Case {
        const char* what;
        std::vector<std::string> keys;
        std::string manifest;
        std::string signature;
        std::int64_t now;
        std::uint64_t lowest;
        // A substring the refusal reason must contain.
        const char* why;  // null: accepted
    };
    std::string changed(kManifest);
    // Overwrites one byte near the end of the manifest, leaving the signature unchanged.
    changed[changed.size() - 3] = 'X';
    // A different address: signed with serial 9, above the kept 7, it is still refused, so a
    // higher serial cannot make up for a wrong address.
    const std::string x64 = "https://win64.config.example.com/online/win.json";
    // Boundaries: signed exactly 90 days before expiry is accepted, one second earlier is refused;
    // a serial equal to the kept one is accepted, one below it is refused; now equal to expiry is
    // already expired. A signing time after now is accepted.
    const Case cases[] = {
        {"valid, second key", keys, std::string(kManifest), good, kNow, 0, nullptr},
        // One target's manifest, signed with a higher serial, offered to
        // another target's launcher.
        {"another target's manifest", keys, std::string(kManifest),
         signer.sign(kManifest, 9, kNow + 60, x64), kNow, 7,
         "for the manifest at https://win64.config.example.com/online/win.json, not"},
        {"the address differs in case only", keys, std::string(kManifest),
         signer.sign(kManifest, 7, kNow + 60, "https://WIN32.config.example.com/online/win.json"),
         kNow, 0, "for the manifest at https://WIN32."},
        {"valid for the longest allowed", keys, std::string(kManifest),
         signer.sign(kManifest, 7, kNow + 60, kAddress, kNow + 60 - 90 * kDay), kNow, 0, nullptr},
        {"valid for longer", keys, std::string(kManifest),
         signer.sign(kManifest, 7, kNow + 60, kAddress, kNow + 59 - 90 * kDay), kNow, 0,
         "longer than 90 days"},
        {"signed after now: the clocks differ", keys, std::string(kManifest),
         signer.sign(kManifest, 7, kNow + 60, kAddress, kNow + 30), kNow, 0, nullptr},
        {"same serial as kept", keys, std::string(kManifest), good, kNow, 7, nullptr},
        {"older serial", keys, std::string(kManifest), good, kNow, 8, "older than serial 8"},
        {"expires now", keys, std::string(kManifest), good, kNow + 60, 0, "expired"},
        {"manifest changed", keys, changed, good, kNow, 0, "does not match"},
        {"trailing byte", keys, std::string(kManifest) + " ", good, kNow, 0, "does not match"},
        {"key not built in",
         {other.publicPem},
         std::string(kManifest),
         good,
         kNow,
         0,
         "not one of this build's keys"},
        {"no usable keys",
         {"not a key"},
         std::string(kManifest),
         good,
         kNow,
         0,
         "not one of this build's keys"},
        {"signature by another key under this id", keys, std::string(kManifest),
         good.substr(0, signatureLine(good)) +
             [&] {
                 // The other key signs the same manifest, serial and expiry; only its signature
                 // line is kept under the signer's header, so the key id is found but the
                 // signature does not verify.
                 std::string theirs = other.sign(kManifest, 7, kNow + 60);
                 return theirs.substr(signatureLine(theirs));
             }(),
         kNow, 0, "does not match"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so fields left by an earlier case cannot satisfy the checks.
        ManifestSignature signature;
        std::string why;
        bool accepted = checkManifestSignature(
            c.keys, {c.manifest, c.signature, kAddress, c.now, c.lowest}, signature, why);
        if (c.why == nullptr) {
            EXPECT_TRUE(accepted) << c.what << ": " << why;
            EXPECT_EQ(signature.serial, 7u) << c.what;
            EXPECT_EQ(signature.expires, kNow + 60) << c.what;
        } else {
            EXPECT_FALSE(accepted) << c.what;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        }
    }
}

TEST(ManifestSignature, FileFormatIsStrict) {
    TestKey signer;
    std::string good = signer.sign(kManifest, 42, kNow + 60);
    ManifestSignature parsed;
    std::string why;
    ASSERT_TRUE(parseManifestSignature(good, parsed, why)) << why;
    EXPECT_EQ(parsed.keyId, signer.id);
    EXPECT_EQ(parsed.serial, 42u);
    EXPECT_EQ(parsed.expires, kNow + 60);
    EXPECT_EQ(parsed.signedAt, kNow + 60 - kDay);
    EXPECT_EQ(parsed.manifestUrl, kAddress);
    EXPECT_EQ(parsed.header, good.substr(0, signatureLine(good)));
    // The header is six newline-ended lines, and header holds exactly them, with the signature
    // line excluded.
    EXPECT_EQ(std::count(parsed.header.begin(), parsed.header.end(), '\n'), 6);

    // Replaces the first match only; the EXPECT reports a pattern that has gone missing from the
    // good file.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Each entry breaks one rule. The list covers CRLF, another format number, a doubled space,
    // and a space, control or non-ASCII byte in the address. It also covers no address line, an
    // empty address, a 2049-byte address, a broken or renamed date field, and a short or altered
    // key id. For the serial it covers a leading zero, a sign and a value one past 64 bits. The
    // rest are a trailing space, a day the month lacks, a non-base64 signature, a missing or extra
    // final newline, and two files joined.
    const std::string bad[] = {
        "",
        replaced("\n", "\r\n"),
        replaced("signature 2", "signature 3"),
        replaced("manifest https", "manifest  https"),
        replaced(".com/online", ".com /online"),
        replaced(".com/online", ".com\x7f/online"),
        replaced(".com/online", ".com\xc3\xa9/online"),
        replaced("manifest " + std::string(kAddress) + "\n", ""),
        replaced("manifest " + std::string(kAddress), "manifest "),
        replaced("manifest " + std::string(kAddress), "manifest " + std::string(2049, 'a')),
        replaced("signed 2027", "signed 2027-"),
        replaced("signed 2027", "expires 2027"),
        replaced("key " + signer.id, "key " + signer.id.substr(1)),
        replaced("key " + signer.id.substr(0, 1), "key G"),
        replaced("serial 42", "serial 042"),
        replaced("serial 42", "serial -42"),
        replaced("serial 42", "serial 18446744073709551616"),
        replaced("expires 2027", "expires 2027 "),
        replaced("-01-15T", "-02-30T"),
        replaced("signature M", "signature *M"),
        good.substr(0, good.size() - 1),
        good + "\n",
        good + good,
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(parseManifestSignature(text, parsed, why)) << text;

    // The form that named no address is refused, and said to be one.
    EXPECT_FALSE(parseManifestSignature(
        "launcher-manifest-signature 1\nkey " + signer.id +
            "\nserial 42\nexpires 2027-01-15T08:01:00Z\nsignature MEUCIQ==\n",
        parsed, why));
    // The earlier form carries no manifest or signed line, and the reason names it as that form
    // instead of a plain format error.
    EXPECT_NE(why.find("an earlier form"), std::string::npos) << why;
    // 2048 bytes is the longest accepted address; the bad list refuses 2049.
    const std::string longest(2048, 'a');
    EXPECT_TRUE(parseManifestSignature(signer.sign(kManifest, 42, kNow + 60, longest), parsed, why))
        << why;
    EXPECT_EQ(parsed.manifestUrl, longest);
}

TEST(ManifestSignature, UtcTimes) {
    std::int64_t seconds = 0;
    ASSERT_TRUE(parseUtcTime("2027-01-15T08:00:00Z", seconds));
    // The parse and format round-trip, which ties kNow to the text used in the signature files.
    EXPECT_EQ(seconds, 1800000000);
    EXPECT_EQ(formatUtcTime(1800000000), "2027-01-15T08:00:00Z");
    EXPECT_TRUE(parseUtcTime("2028-02-29T23:59:59Z", seconds));
    // Refused: the 29th of February in a common year (the leap-year one above is accepted), hour
    // 24, a space for 'T', no 'Z', and an unpadded month.
    for (const char* bad : {"2027-02-29T00:00:00Z", "2027-01-15T24:00:00Z", "2027-01-15 08:00:00Z",
                            "2027-01-15T08:00:00", "2027-1-15T08:00:00Z"})
        EXPECT_FALSE(parseUtcTime(bad, seconds)) << bad;
}

// A serial file holds plain decimal up to 2^64 - 1, with at most one trailing LF or CRLF. Leading
// zeros (except "0" itself), signs, spaces, a second newline and an embedded NUL are refused.
TEST(ManifestSerial, FileText) {
    struct Case {
        std::string_view text;
        bool valid;
        std::uint64_t serial;
    } cases[] = {
        {"0", true, 0},
        {"1797214850\n", true, 1797214850},
        {"1797214850\r\n", true, 1797214850},
        {"18446744073709551615", true, 18446744073709551615u},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"\n", false, 0},
        {"5x\n", false, 0},
        {"05", false, 0},
        {"-5", false, 0},
        {" 5", false, 0},
        {"5\n\n", false, 0},
        {std::string_view("5\0", 2), false, 0},
    };
    for (const Case& c : cases) {
        std::uint64_t serial = 0;
        EXPECT_EQ(parseManifestSerial(c.text, serial), c.valid) << c.text;
        // The output is compared only for valid text; what a refused parse leaves in serial is not
        // part of the rule.
        if (c.valid) {
            EXPECT_EQ(serial, c.serial) << c.text;
        }
    }
}

// The kept serial never lowers the build's floor; without a readable file
// the floor alone holds, and a damaged file is reported.
TEST(ManifestSerial, KeptInOneStepAndNeverBelowTheFloor) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(testing::TempDir()) / "manifest_serial_test";
    fs::remove_all(dir);
    fs::create_directories(dir / "modules");
    std::string path = manifestSerialPath(dir.string());
    EXPECT_EQ(path, (dir / "manifest-serial").string());
    std::string problem = "stale";
    // No file yet: the floor holds alone and problem is overwritten with empty text, so a stale
    // value never survives a clean read.
    EXPECT_EQ(lowestManifestSerial(path, 100, problem), 100u);
    EXPECT_EQ(problem, "");

    ASSERT_TRUE(writeManifestSerial(path, 18446744073709551615u));
    EXPECT_EQ(lowestManifestSerial(path, 100, problem), 18446744073709551615u);
    // A write cut short left its temporary file behind.
    std::ofstream(path + ".new") << "garbage";
    ASSERT_TRUE(writeManifestSerial(path, 500));
    EXPECT_FALSE(fs::exists(path + ".new"));
    // The result is the larger of the kept serial and the floor: kept 500 with floor 100 gives
    // 500, while floor 501 gives 501.
    EXPECT_EQ(lowestManifestSerial(path, 100, problem), 500u);
    EXPECT_EQ(lowestManifestSerial(path, 501, problem), 501u);
    EXPECT_EQ(problem, "");

    // Trailing junk, an empty file, forty nines (more than 64 bits) and leading zeros each fall
    // back to the floor and report "holds no serial".
    for (std::string damaged : {std::string("500x\n"), std::string(""), std::string(40, '9'),
                                std::string("00000000000000000000000000000500")}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        EXPECT_EQ(lowestManifestSerial(path, 100, problem), 100u) << damaged;
        EXPECT_EQ(problem, "holds no serial") << damaged;
    }
    fs::remove(path);
    // A directory in the file's place cannot be read, which is reported apart from damaged
    // content.
    fs::create_directory(path);
    EXPECT_EQ(lowestManifestSerial(path, 100, problem), 100u);
    EXPECT_EQ(problem, "cannot be read");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace launcher
