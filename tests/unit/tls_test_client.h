// A TLS client for the endpoint's handshake: does it complete, and did the
// endpoint send anything at all before it ended?
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct TestTlsClient {
    mbedtls_net_context net;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    std::size_t bytesReceived = 0;
    // When set: the only suites offered (0-terminated), and the CAs the
    // server's certificate must chain to, for serverName.
    const int* ciphersuites = nullptr;
    mbedtls_x509_crt* trusted = nullptr;
    const char* serverName = "localhost";
    // When set: the session offered for resumption. `resumed` tells whether
    // the server took it.
    const mbedtls_ssl_session* offer = nullptr;
    bool resumed = false;

    TestTlsClient() {
        mbedtls_net_init(&net);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&random);
        mbedtls_ssl_config_init(&config);
        mbedtls_ssl_init(&ssl);
    }

    ~TestTlsClient() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
        mbedtls_net_free(&net);
    }

    // 0 once a handshake with 127.0.0.1:port is done; otherwise the mbedTLS
    // error (MBEDTLS_ERR_SSL_TIMEOUT when a wait for the server took longer
    // than timeoutMs). The certificate is checked only against `trusted`.
    int handshake(int port, unsigned timeoutMs) {
        int rc = mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0);
        if (rc == 0)
            rc = mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT,
                                             MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc != 0)
            return rc;
        mbedtls_ssl_conf_authmode(
            &config, trusted != nullptr ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
        if (trusted != nullptr)
            mbedtls_ssl_conf_ca_chain(&config, trusted, nullptr);
        if (ciphersuites != nullptr)
            mbedtls_ssl_conf_ciphersuites(&config, ciphersuites);
        mbedtls_ssl_conf_session_tickets(&config, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
        mbedtls_ssl_conf_read_timeout(&config, timeoutMs);
        if ((rc = mbedtls_ssl_setup(&ssl, &config)) != 0)
            return rc;
        if (trusted != nullptr && (rc = mbedtls_ssl_set_hostname(&ssl, serverName)) != 0)
            return rc;
        if ((rc = mbedtls_net_connect(&net, "127.0.0.1", std::to_string(port).c_str(),
                                      MBEDTLS_NET_PROTO_TCP)) != 0)
            return rc;
        if (offer != nullptr && (rc = mbedtls_ssl_set_session(&ssl, offer)) != 0)
            return rc;
        mbedtls_ssl_set_bio(&ssl, this, send, nullptr, receive);
        // Step by step: a resumed session skips the server's certificate.
        bool certificate = false;
        while (ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
            rc = mbedtls_ssl_handshake_step(&ssl);
            if (ssl.state == MBEDTLS_SSL_SERVER_CERTIFICATE)
                certificate = true;
            if (rc != 0 && rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
                return rc;
        }
        resumed = !certificate;
        return 0;
    }

    // The session of a completed handshake, with the ticket the server sent.
    int saveSession(mbedtls_ssl_session* session) { return mbedtls_ssl_get_session(&ssl, session); }

  private:
    static int send(void* self, const unsigned char* data, std::size_t length) {
        return mbedtls_net_send(&static_cast<TestTlsClient*>(self)->net, data, length);
    }
    static int receive(void* self, unsigned char* data, std::size_t length, std::uint32_t ms) {
        auto* client = static_cast<TestTlsClient*>(self);
        int n = mbedtls_net_recv_timeout(&client->net, data, length, ms);
        if (n > 0)
            client->bytesReceived += static_cast<std::size_t>(n);
        return n;
    }
};
