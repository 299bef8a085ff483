// The endpoint offers forward secrecy and authenticated encryption only, with
// either kind of identity: a client that offers nothing else is refused.
#include <civetweb.h>
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>

#include <string>

#include "endpoint/tls_identity.h"
#include "endpoint/user_identity.h"
#include "endpoint/websocket_server.h"
#include "scratch_files.h"
#include "tls_test_client.h"
#include "vendor_server.h"

using namespace launcher;

namespace {

struct Suite {
    const char* name;
    int id;
    bool accepted;
};

// In the names browsers and OpenSSL use. The suites for the other kind of key
// are refused anyway; what counts is that each kind's own are.
const Suite kRsaSuites[] = {
    {"AES128-SHA", MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA, false},
    {"AES256-GCM-SHA384", MBEDTLS_TLS_RSA_WITH_AES_256_GCM_SHA384, false},
    {"ECDHE-RSA-AES128-SHA", MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, false},
    {"ECDHE-RSA-AES128-SHA256", MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256, false},
    {"DHE-RSA-AES128-GCM-SHA256", MBEDTLS_TLS_DHE_RSA_WITH_AES_128_GCM_SHA256, false},
    {"ECDHE-RSA-AES128-GCM-SHA256", MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, true},
    {"ECDHE-RSA-AES256-GCM-SHA384", MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, true},
    {"ECDHE-RSA-CHACHA20-POLY1305", MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, true},
};
const Suite kEcdsaSuites[] = {
    {"ECDHE-ECDSA-AES128-SHA", MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, false},
    {"ECDHE-ECDSA-AES256-SHA384", MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384, false},
    {"ECDHE-ECDSA-AES128-CCM", MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CCM, false},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, true},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, true},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, true},
};

template <std::size_t N>
void expectOnly(const char* identity, const Suite (&suites)[N]) {
    mg_context* context = startServer("127.0.0.1:0s", identity, {nullptr, nullptr});
    ASSERT_NE(context, nullptr);
    mg_server_port ports[1];
    ASSERT_EQ(mg_get_server_ports(context, 1, ports), 1);
    for (const Suite& suite : suites) {
        const int offered[] = {suite.id, 0};
        TestTlsClient client;
        client.ciphersuites = offered;
        int rc = client.handshake(ports[0].port, 5000);
        EXPECT_EQ(rc == 0, suite.accepted) << suite.name << ": " << rc;
        if (rc == 0) {
            EXPECT_EQ(std::string(mbedtls_ssl_get_ciphersuite(&client.ssl)),
                      mbedtls_ssl_get_ciphersuite_name(suite.id));
        }
    }
    mg_stop(context);
}

// The development build embeds an ECDSA identity; a release may embed an RSA
// one. The vendor fixture's RSA identity stands in for it.
TEST(TlsCipherProfile, AnEmbeddedRsaIdentityServesEcdheWithAeadOnly) {
    std::string rsaIdentity = readFile(testPkiFile("vendor.pem"));
    ASSERT_TRUE(rsaIdentity.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
    expectOnly(rsaIdentity.c_str(), kRsaSuites);
}

TEST(TlsCipherProfile, TheEmbeddedDevelopmentIdentityServesEcdheWithAeadOnly) {
    expectOnly(loadTlsIdentity(), kEcdsaSuites);
}

TEST(TlsCipherProfile, TheUsersEcdsaIdentityServesEcdheWithAeadOnly) {
    UserIdentity identity;
    ASSERT_TRUE(makeUserIdentity(identity, "test CA"));
    expectOnly(identity.serverPem.c_str(), kEcdsaSuites);
}

}  // namespace
