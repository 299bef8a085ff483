// The manifest signature: its strict file format, the check against the
// build's keys (key id, signature, expiry, serial), and the kept serial.
#include "manifest/manifest_signature.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <filesystem>
#include <fstream>

#include "manifest/manifest_serial.h"

namespace launcher {
namespace {

// A throwaway P-256 key pair in memory that signs like the vendor's tool.
class TestKey {
  public:
    TestKey() {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_pk_init(&key_);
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

    std::string sign(std::string_view manifest, std::uint64_t serial, std::int64_t expires) {
        std::string header = manifestSignatureHeader(id, serial, expires);
        auto digest = manifestSignatureDigest(header, manifest);
        unsigned char der[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
        std::size_t length = 0;
        EXPECT_EQ(mbedtls_pk_sign(&key_, MBEDTLS_MD_SHA256, digest.data(), digest.size(), der,
                                  &length, mbedtls_ctr_drbg_random, &drbg_),
                  0);
        unsigned char text[256];
        std::size_t textLength = 0;
        mbedtls_base64_encode(text, sizeof text, &textLength, der, length);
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
    return text.find("\nsignature ") + 1;
}

constexpr std::string_view kManifest = R"({"echo":{"latest":"1.0.0"}})";
constexpr std::int64_t kNow = 1800000000;

TEST(ManifestSignature, ChecksKeySignatureExpiryAndSerial) {
    TestKey signer, other;
    std::vector<std::string> keys{other.publicPem, signer.publicPem};
    EXPECT_EQ(signer.id.size(), 16u);
    EXPECT_NE(signer.id, other.id);
    std::string good = signer.sign(kManifest, 7, kNow + 60);

    struct Case {
        const char* what;
        std::vector<std::string> keys;
        std::string manifest;
        std::string signature;
        std::int64_t now;
        std::uint64_t lowest;
        const char* why;  // null: accepted
    };
    std::string changed(kManifest);
    changed[changed.size() - 3] = 'X';
    const Case cases[] = {
        {"valid, second key", keys, std::string(kManifest), good, kNow, 0, nullptr},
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
                 std::string theirs = other.sign(kManifest, 7, kNow + 60);
                 return theirs.substr(signatureLine(theirs));
             }(),
         kNow, 0, "does not match"},
    };
    for (const Case& c : cases) {
        std::uint64_t serial = 0;
        std::string why;
        bool accepted =
            checkManifestSignature(c.keys, {c.manifest, c.signature, c.now, c.lowest}, serial, why);
        if (c.why == nullptr) {
            EXPECT_TRUE(accepted) << c.what << ": " << why;
            EXPECT_EQ(serial, 7u) << c.what;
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
    EXPECT_EQ(parsed.header, good.substr(0, signatureLine(good)));

    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string bad[] = {
        "",
        replaced("\n", "\r\n"),
        replaced("signature 1", "signature 2"),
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
}

TEST(ManifestSignature, UtcTimes) {
    std::int64_t seconds = 0;
    ASSERT_TRUE(parseUtcTime("2027-01-15T08:00:00Z", seconds));
    EXPECT_EQ(seconds, 1800000000);
    EXPECT_EQ(formatUtcTime(1800000000), "2027-01-15T08:00:00Z");
    EXPECT_TRUE(parseUtcTime("2028-02-29T23:59:59Z", seconds));
    for (const char* bad : {"2027-02-29T00:00:00Z", "2027-01-15T24:00:00Z", "2027-01-15 08:00:00Z",
                            "2027-01-15T08:00:00", "2027-1-15T08:00:00Z"})
        EXPECT_FALSE(parseUtcTime(bad, seconds)) << bad;
}

TEST(ManifestSerial, KeptInOneStepBesideTheModules) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(testing::TempDir()) / "manifest_serial_test";
    fs::remove_all(dir);
    fs::create_directories(dir / "modules");
    std::string path = manifestSerialPath(dir.string());
    EXPECT_EQ(path, (dir / "manifest-serial").string());
    EXPECT_EQ(readManifestSerial(path), 0u);

    ASSERT_TRUE(writeManifestSerial(path, 18446744073709551615u));
    EXPECT_EQ(readManifestSerial(path), 18446744073709551615u);
    // A write cut short left its temporary file behind.
    std::ofstream(path + ".new") << "garbage";
    ASSERT_TRUE(writeManifestSerial(path, 5));
    EXPECT_EQ(readManifestSerial(path), 5u);
    EXPECT_FALSE(fs::exists(path + ".new"));
    std::ofstream(path, std::ios::trunc) << "5x\n";
    EXPECT_EQ(readManifestSerial(path), 0u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace launcher
