#include "endpoint/tls_from_memory.h"

#include "endpoint/tls_session_tickets.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The parsers want the length with the terminating NUL for PEM input.
std::size_t pemLength(const char* text) {
    return std::strlen(text) + 1;
}

const unsigned char* bytes(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

// The key exchange group is the first of ours that the client offers. The
// TLS library's own order starts with secp521r1, which costs it about four
// times the CPU of secp256r1 per handshake; secp256r1, then x25519, go first.
const mbedtls_ecp_group_id* serverCurves() {
    static const std::vector<mbedtls_ecp_group_id> curves = [] {
        std::vector<mbedtls_ecp_group_id> list = {MBEDTLS_ECP_DP_SECP256R1,
                                                  MBEDTLS_ECP_DP_CURVE25519};
        for (const mbedtls_ecp_group_id* curve = mbedtls_ecp_grp_id_list();
             *curve != MBEDTLS_ECP_DP_NONE; ++curve)
            if (std::find(list.begin(), list.end(), *curve) == list.end())
                list.push_back(*curve);
        list.push_back(MBEDTLS_ECP_DP_NONE);
        return list;
    }();
    return curves.data();
}

// Forward secrecy and authenticated encryption only, as every current browser
// offers: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, for an ECDSA
// and for an RSA identity. ChaCha20-Poly1305 goes first: in this TLS library
// it costs no more than AES-GCM for small records and half as much for 16 KiB
// ones, AES instructions or not.
const int kServerCiphersuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    0,
};

}  // namespace

extern "C" int launcherParsePrivateKeyText(mbedtls_pk_context* key, const char* pemText,
                                           const char* password) {
    if (key == nullptr || pemText == nullptr)
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    const auto* pw = reinterpret_cast<const unsigned char*>(password);
    int rc = mbedtls_pk_parse_key(key, bytes(pemText), pemLength(pemText), pw,
                                  password == nullptr ? 0 : std::strlen(password));
    if (rc != 0)
        return rc;

    // A key that does not fit the certificate would only show up later as
    // failed handshakes; refuse it here so the server does not start.
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    rc = mbedtls_x509_crt_parse(&chain, bytes(pemText), pemLength(pemText));
    if (rc == 0)
        rc = mbedtls_pk_check_pair(&chain.pk, key);
    mbedtls_x509_crt_free(&chain);
    return rc;
}

extern "C" int launcherParseCertificateChainText(mbedtls_x509_crt* chain, const char* pemText) {
    if (chain == nullptr || pemText == nullptr)
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    return mbedtls_x509_crt_parse(chain, bytes(pemText), pemLength(pemText));
}

extern "C" int launcherSslConfigDefaults(mbedtls_ssl_config* config, int endpoint, int transport,
                                         int preset) {
    int rc = mbedtls_ssl_config_defaults(config, endpoint, transport, preset);
    if (rc != 0)
        return rc;
    mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_curves(config, serverCurves());
    mbedtls_ssl_conf_ciphersuites(config, kServerCiphersuites);
    if (endpoint == MBEDTLS_SSL_IS_SERVER)
        return launcherEnableSessionTickets(config);
    return 0;
}
