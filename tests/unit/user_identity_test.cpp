// The identity made for each user: what its certificates say, how it is
// stored, and that a client trusting its CA reaches the endpoint with it.
#include "endpoint/user_identity.h"

#include <civetweb.h>
#include <gtest/gtest.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "endpoint/tls_from_memory.h"
#include "endpoint/user_identity_store.h"
#include "endpoint/websocket_server.h"
#include "scratch_files.h"
#include "tls_test_client.h"

using namespace launcher;

namespace {

// A certificate parsed with the extensions this TLS library leaves to its
// user (the CA's name constraints) accepted and kept.
struct Certificate {
    mbedtls_x509_crt crt;
    std::string nameConstraints;
    bool nameConstraintsCritical = false;
    int parseResult = -1;

    explicit Certificate(const std::string& pemText) {
        mbedtls_x509_crt_init(&crt);
        mbedtls_pem_context pem;
        mbedtls_pem_init(&pem);
        std::size_t used = 0;
        parseResult = mbedtls_pem_read_buffer(
            &pem, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
            reinterpret_cast<const unsigned char*>(pemText.c_str()), nullptr, 0, &used);
        if (parseResult == 0)
            parseResult = mbedtls_x509_crt_parse_der_with_ext_cb(&crt, pem.buf, pem.buflen, 1,
                                                                 keepExtension, this);
        mbedtls_pem_free(&pem);
    }
    ~Certificate() { mbedtls_x509_crt_free(&crt); }
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    static int keepExtension(void* self, const mbedtls_x509_crt*, const mbedtls_x509_buf* oid,
                             int critical, const unsigned char* p, const unsigned char* end) {
        if (MBEDTLS_OID_CMP(MBEDTLS_OID_NAME_CONSTRAINTS, oid) != 0)
            return -1;
        auto* c = static_cast<Certificate*>(self);
        c->nameConstraints.assign(reinterpret_cast<const char*>(p), end - p);
        c->nameConstraintsCritical = critical != 0;
        return 0;
    }
};

// Verification flags of the server certificate in serverPem against the CA
// (0: it chains to the CA and names cn).
std::uint32_t verifyAgainst(const std::string& serverPem, Certificate& ca, const char* cn) {
    mbedtls_x509_crt server;
    mbedtls_x509_crt_init(&server);
    std::uint32_t flags = 0xffffffff;
    if (launcherParseCertificateChainText(&server, serverPem.c_str()) == 0)
        mbedtls_x509_crt_verify(&server, &ca.crt, nullptr, cn, &flags, nullptr, nullptr);
    mbedtls_x509_crt_free(&server);
    return flags;
}

// The certificate's subject as text, "CN=...".
std::string subjectOf(const mbedtls_x509_crt& crt) {
    char text[256];
    return mbedtls_x509_dn_gets(text, sizeof text, &crt.subject) < 0 ? std::string() : text;
}

// ecdsa-with-SHA256 followed by NULL parameters, which browsers refuse.
bool hasNullEcdsaParameters(const mbedtls_x509_crt& crt) {
    const std::string raw(reinterpret_cast<const char*>(crt.raw.p), crt.raw.len);
    return raw.find(std::string(MBEDTLS_OID_ECDSA_SHA256 "\x05\x00", 10)) != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(UserIdentity, ItsCaMayVouchForLoopbackOnlyAndItsKeyIsNotKept) {
    UserIdentity identity;
    ASSERT_TRUE(makeUserIdentity(identity, "launcher local CA"));

    Certificate ca(identity.caCertificate);
    ASSERT_EQ(ca.parseResult, 0);
    EXPECT_TRUE(ca.crt.ca_istrue);
    EXPECT_EQ(mbedtls_pk_get_type(&ca.crt.pk), MBEDTLS_PK_ECKEY);
    EXPECT_EQ(mbedtls_pk_ec(ca.crt.pk)->grp.id, MBEDTLS_ECP_DP_SECP256R1);
    // Permitted: the name localhost and the address 127.0.0.1/32, nothing else.
    const std::string expected(
        "\x30\x1b\xa0\x19"
        "\x30\x0b\x82\x09localhost"
        "\x30\x0a\x87\x08\x7f\x00\x00\x01\xff\xff\xff\xff",
        29);
    EXPECT_EQ(ca.nameConstraints, expected);
    EXPECT_TRUE(ca.nameConstraintsCritical);
    EXPECT_FALSE(hasNullEcdsaParameters(ca.crt));

    // The only private key that leaves is the server's, and it fits.
    EXPECT_EQ(count(identity.serverPem, "PRIVATE KEY-----"), 2u);  // its BEGIN and END
    EXPECT_EQ(count(identity.caCertificate, "PRIVATE KEY"), 0u);
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    EXPECT_EQ(launcherParsePrivateKeyText(&key, identity.serverPem.c_str(), nullptr), 0);
    mbedtls_pk_free(&key);

    EXPECT_EQ(verifyAgainst(identity.serverPem, ca, "localhost"), 0u);
    mbedtls_x509_crt server;
    mbedtls_x509_crt_init(&server);
    ASSERT_EQ(launcherParseCertificateChainText(&server, identity.serverPem.c_str()), 0);
    EXPECT_FALSE(server.ca_istrue);
    EXPECT_FALSE(hasNullEcdsaParameters(server));
    EXPECT_EQ(mbedtls_x509_crt_check_extended_key_usage(&server, MBEDTLS_OID_SERVER_AUTH,
                                                        MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)),
              0);
    std::string names;
    for (const mbedtls_x509_sequence* n = &server.subject_alt_names; n != nullptr; n = n->next)
        names += std::to_string(n->buf.tag & 0x1f) + ":" +
                 std::string(reinterpret_cast<const char*>(n->buf.p), n->buf.len) + ";";
    EXPECT_EQ(names, std::string("2:localhost;7:\x7f\x00\x00\x01;", 19));
    // Valid from yesterday for ten years.
    int year = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(
                                                                std::chrono::system_clock::now()))
                                    .year());
    EXPECT_GE(server.valid_to.year, year + 9);
    EXPECT_LE(server.valid_from.year, year);
    mbedtls_x509_crt_free(&server);

    // Every identity has a CA of its own, under a name of its own.
    UserIdentity other;
    ASSERT_TRUE(makeUserIdentity(other, "launcher local CA"));
    EXPECT_NE(verifyAgainst(other.serverPem, ca, "localhost"), 0u);
    Certificate otherCa(other.caCertificate);
    ASSERT_EQ(otherCa.parseResult, 0);
    const std::regex caName("CN=launcher local CA [0-9a-f]{8}");
    EXPECT_TRUE(std::regex_match(subjectOf(ca.crt), caName)) << subjectOf(ca.crt);
    EXPECT_TRUE(std::regex_match(subjectOf(otherCa.crt), caName)) << subjectOf(otherCa.crt);
    EXPECT_NE(subjectOf(ca.crt), subjectOf(otherCa.crt));

    // A long name gives way to the tag within the 64 characters a name may have.
    UserIdentity longNamed;
    ASSERT_TRUE(makeUserIdentity(longNamed, std::string(80, 'n')));
    Certificate longCa(longNamed.caCertificate);
    ASSERT_EQ(longCa.parseResult, 0);
    EXPECT_TRUE(std::regex_match(subjectOf(longCa.crt), std::regex("CN=n{55} [0-9a-f]{8}")))
        << subjectOf(longCa.crt);
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(UserIdentityStore, MakesTheIdentityOnceAndKeepsItForThisUserAlone) {
    ScratchDirectory scratch;
    auto dir = scratch / "identity";
    std::string made = loadUserTlsIdentity(dir, "test CA");
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / kServerIdentityFile), 0600u);
    EXPECT_EQ(readFile(dir / kServerIdentityFile), made);
    std::string caText = readFile(dir / kCaCertificateFile);
    Certificate ca(caText);
    ASSERT_EQ(ca.parseResult, 0);
    EXPECT_EQ(verifyAgainst(made, ca, "localhost"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kServerIdentityFile) + ".new")));

    EXPECT_EQ(loadUserTlsIdentity(dir, "test CA"), made) << "made again";
    EXPECT_EQ(readFile(dir / kCaCertificateFile), caText);
}

TEST(UserIdentityStore, LeavesAnUnsafeOrDamagedIdentityAsItIsAndServesNone) {
    ScratchDirectory scratch;
    std::string good = loadUserTlsIdentity(scratch / "good", "test CA");
    ASSERT_FALSE(good.empty());
    std::string otherKey = loadUserTlsIdentity(scratch / "other", "test CA");
    std::string mismatched = otherKey.substr(0, otherKey.find("-----BEGIN CERTIFICATE")) +
                             good.substr(good.find("-----BEGIN CERTIFICATE"));
    const auto goodFile = scratch / "good" / kServerIdentityFile;

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
    } cases[] = {
        {"a link to a good identity",
         [&](const auto& file) { std::filesystem::create_symlink(goodFile, file); }},
        {"readable by others",
         [&](const auto& file) {
             writeFile(file, good);
             chmod(file.c_str(), 0644);
         }},
        {"damaged",
         [&](const auto& file) {
             writeFile(file, good.substr(0, good.size() / 2));
             chmod(file.c_str(), 0600);
         }},
        {"a key of another identity",
         [&](const auto& file) {
             writeFile(file, mismatched);
             chmod(file.c_str(), 0600);
         }},
    };
    for (const Case& c : cases) {
        auto dir = scratch / c.name;
        std::filesystem::create_directory(dir);
        chmod(dir.c_str(), 0700);
        auto file = dir / kServerIdentityFile;
        c.plant(file);
        std::string before = readFile(file);
        EXPECT_EQ(loadUserTlsIdentity(dir, "test CA"), "") << c.name;
        EXPECT_EQ(readFile(file), before) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / kCaCertificateFile)) << c.name;
    }
    EXPECT_EQ(readFile(goodFile), good);

    // A directory others may enter is not used at all.
    auto open = scratch / "open";
    std::filesystem::create_directory(open);
    chmod(open.c_str(), 0755);
    EXPECT_EQ(loadUserTlsIdentity(open, "test CA"), "");
    EXPECT_FALSE(std::filesystem::exists(open / kServerIdentityFile));
}

TEST(UserIdentityStore, ACaCertificateWithoutTheServersKeyIsNotAnsweredWithANewCa) {
    ScratchDirectory scratch;
    auto dir = scratch / "identity";
    ASSERT_FALSE(loadUserTlsIdentity(dir, "test CA").empty());
    std::string caText = readFile(dir / kCaCertificateFile);
    std::filesystem::remove(dir / kServerIdentityFile);

    EXPECT_EQ(loadUserTlsIdentity(dir, "test CA"), "");
    EXPECT_EQ(readFile(dir / kCaCertificateFile), caText) << "the trusted CA stays as it is";
    EXPECT_FALSE(std::filesystem::exists(dir / kServerIdentityFile)) << "no key of a new CA";
}

std::chrono::sys_days today() {
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

TEST(UserIdentityStore, RenewalFollowsTheCertificatesOwnEndNotTheFilesAge) {
    ScratchDirectory scratch;
    auto dir = scratch / "identity";
    ASSERT_FALSE(loadUserTlsIdentity(dir, "test CA").empty());
    // Fresh files that say nothing about the certificates inside: the dates
    // decide. Made today, both end kUserIdentityValidityDays from now.
    using std::chrono::days;
    const int lastYear = kUserIdentityValidityDays - kUserIdentityRenewalDays;
    struct Case {
        days from;
        StoredIdentity state;
    } cases[] = {
        {days(0), StoredIdentity::Good},
        {days(lastYear - 1), StoredIdentity::Good},
        {days(lastYear + 1), StoredIdentity::RenewalDue},
        {days(kUserIdentityValidityDays + 30), StoredIdentity::RenewalDue},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkUserTlsIdentity(dir, today() + c.from), c.state) << c.from.count();

    // An old file with a fresh certificate is kept.
    std::filesystem::last_write_time(
        dir / kCaCertificateFile,
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 4000));
    EXPECT_EQ(checkUserTlsIdentity(dir, today()), StoredIdentity::Good);
}

TEST(UserIdentityStore, WhatIsMissingUnsafeOrDamagedIsForTheInstallToReplace) {
    ScratchDirectory scratch;
    std::string good = loadUserTlsIdentity(scratch / "good", "test CA");
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        StoredIdentity state;
    } cases[] = {
        {"no directory", [](const auto&) {}, StoredIdentity::Absent},
        {"an empty directory",
         [](const auto& dir) {
             std::filesystem::create_directory(dir);
             chmod(dir.c_str(), 0700);
         },
         StoredIdentity::Absent},
        {"a directory others may enter",
         [](const auto& dir) {
             std::filesystem::create_directory(dir);
             chmod(dir.c_str(), 0755);
         },
         StoredIdentity::Broken},
        {"a CA certificate without the key",
         [&](const auto& dir) {
             std::filesystem::copy(scratch / "good", dir);
             std::filesystem::remove(dir / kServerIdentityFile);
         },
         StoredIdentity::Broken},
        {"a key without its CA certificate",
         [&](const auto& dir) {
             std::filesystem::copy(scratch / "good", dir);
             std::filesystem::remove(dir / kCaCertificateFile);
         },
         StoredIdentity::Broken},
        {"a damaged key",
         [&](const auto& dir) {
             std::filesystem::copy(scratch / "good", dir);
             writeFile(dir / kServerIdentityFile, good.substr(0, good.size() / 2));
         },
         StoredIdentity::Broken},
        {"a key others may read",
         [&](const auto& dir) {
             std::filesystem::copy(scratch / "good", dir);
             chmod((dir / kServerIdentityFile).c_str(), 0644);
         },
         StoredIdentity::Broken},
        {"a damaged CA certificate",
         [&](const auto& dir) {
             std::filesystem::copy(scratch / "good", dir);
             writeFile(dir / kCaCertificateFile, "-----BEGIN CERTIFICATE-----\nAAAA\n");
         },
         StoredIdentity::Broken},
    };
    EXPECT_EQ(checkUserTlsIdentity(scratch / "good", today()), StoredIdentity::Good);
    for (const Case& c : cases) {
        auto dir = scratch / c.name;
        c.plant(dir);
        DirectoryContents before = contentsBelow(dir);
        bool existed = std::filesystem::exists(dir);
        EXPECT_EQ(checkUserTlsIdentity(dir, today()), c.state) << c.name;
        EXPECT_EQ(contentsBelow(dir), before) << c.name << ": the check changes nothing";
        EXPECT_EQ(std::filesystem::exists(dir), existed) << c.name;
    }
}

TEST(UserIdentityStore, ACertificateEndsWithinSomeDaysByItsOwnDate) {
    using namespace std::chrono;
    const sys_days day = sys_days(2030y / March / 10);
    struct Case {
        mbedtls_x509_time end;
        int days;
        bool within;
    } cases[] = {
        {{2030, 3, 10, 23, 59, 59}, 1, true},  // ends today
        {{2030, 3, 11, 0, 0, 0}, 1, false},    // tomorrow: a whole day left
        {{2031, 3, 9, 0, 0, 0}, 365, true},    // 364 days on
        {{2031, 3, 10, 0, 0, 0}, 365, false},  // 365 days on
        {{2029, 12, 31, 0, 0, 0}, 0, true},    // ended
        {{2032, 2, 29, 0, 0, 0}, 365, false},  // a leap day
        {{2031, 2, 29, 0, 0, 0}, 365, true},   // no such day
        {{2031, 13, 1, 0, 0, 0}, 1, true},     // no such month
    };
    for (const Case& c : cases)
        EXPECT_EQ(endsWithin(c.end, day, c.days), c.within)
            << c.end.year << "-" << c.end.mon << "-" << c.end.day << " within " << c.days;
}

TEST(UserIdentityStore, TheEndpointServesItToClientsThatTrustTheUsersCaOnly) {
    ScratchDirectory scratch;
    std::string identity = loadUserTlsIdentity(scratch / "mine", "test CA");
    ASSERT_FALSE(identity.empty());
    mg_context* context = startServer("127.0.0.1:0s", identity.c_str(), {nullptr, nullptr});
    ASSERT_NE(context, nullptr);
    mg_server_port ports[1];
    ASSERT_EQ(mg_get_server_ports(context, 1, ports), 1);

    ASSERT_FALSE(loadUserTlsIdentity(scratch / "theirs", "test CA").empty());
    Certificate mine(readFile(scratch / "mine" / kCaCertificateFile));
    Certificate theirs(readFile(scratch / "theirs" / kCaCertificateFile));
    ASSERT_EQ(mine.parseResult, 0);
    ASSERT_EQ(theirs.parseResult, 0);

    TestTlsClient trusting;
    trusting.trusted = &mine.crt;
    EXPECT_EQ(trusting.handshake(ports[0].port, 5000), 0);
    TestTlsClient otherUser;
    otherUser.trusted = &theirs.crt;
    EXPECT_EQ(otherUser.handshake(ports[0].port, 5000), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    mg_stop(context);
}

}  // namespace
