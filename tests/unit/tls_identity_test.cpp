#include "endpoint/tls_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "endpoint/tls_from_memory.h"

using namespace launcher;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TlsIdentity, DecodesToThePemTextOnceAndKeepsIt) {
    const char* identity = loadTlsIdentity();
    ASSERT_NE(identity, nullptr);
    std::string pem = readFile(LAUNCHER_TEST_IDENTITY_PEM);
    EXPECT_EQ(std::strlen(identity), pem.size());
    EXPECT_EQ(std::string(identity), pem);
    EXPECT_TRUE(std::string(identity).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
    EXPECT_EQ(loadTlsIdentity(), identity);
}

struct Parsed {
    int keyResult;
    int chainResult;
    int certificates;
};

Parsed parseBoth(const std::string& text) {
    mbedtls_pk_context key;
    mbedtls_x509_crt chain;
    mbedtls_pk_init(&key);
    mbedtls_x509_crt_init(&chain);
    Parsed result{launcherParsePrivateKeyText(&key, text.c_str(), nullptr),
                  launcherParseCertificateChainText(&chain, text.c_str()), 0};
    for (mbedtls_x509_crt* c = &chain; c != nullptr && c->raw.len > 0; c = c->next)
        ++result.certificates;
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&chain);
    return result;
}

TEST(TlsFromMemory, ParsesTheKeyAndTheWholeChainFromText) {
    Parsed parsed = parseBoth(loadTlsIdentity());
    EXPECT_EQ(parsed.keyResult, 0);
    EXPECT_EQ(parsed.chainResult, 0);
    EXPECT_EQ(parsed.certificates, 3);
}

TEST(TlsFromMemory, RefusesAKeyThatDoesNotBelongToTheFirstCertificate) {
    std::string identity = loadTlsIdentity();
    std::string vendor = readFile(LAUNCHER_TEST_PKI_DIR "/vendor.pem");
    std::string vendorKey = vendor.substr(0, vendor.find("-----BEGIN CERTIFICATE"));
    std::string mismatched = vendorKey + identity.substr(identity.find("-----BEGIN CERTIFICATE"));
    EXPECT_NE(parseBoth(mismatched).keyResult, 0);
}

TEST(TlsFromMemory, RefusesTextWithoutAKeyOrCertificates) {
    for (const char* text : {"", "not pem at all", "-----BEGIN CERTIFICATE-----\nAAAA\n"}) {
        Parsed parsed = parseBoth(text);
        EXPECT_NE(parsed.keyResult, 0) << text;
        EXPECT_NE(parsed.chainResult, 0) << text;
    }
}

TEST(TlsFromMemory, ServerSetUpRefusesProtocolsOlderThanTls12) {
    mbedtls_ssl_config config;
    mbedtls_ssl_config_init(&config);
    ASSERT_EQ(launcherSslConfigDefaults(&config, MBEDTLS_SSL_IS_SERVER,
                                        MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT),
              0);
    EXPECT_EQ(config.min_major_ver, MBEDTLS_SSL_MAJOR_VERSION_3);
    EXPECT_EQ(config.min_minor_ver, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_config_free(&config);
}

}  // namespace
