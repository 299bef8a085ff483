// The server library is built with its key-file and certificate-file parsers
// pointed here, so the value it is given as a "file name" is the PEM text
// itself and nothing is ever read from disk. Its TLS set-up also goes through
// launcherSslConfigDefaults, which refuses protocol versions below TLS 1.2,
// orders the key exchange groups by their cost and offers only cipher suites
// with forward secrecy and authenticated encryption (ECDHE with AES-GCM or
// ChaCha20-Poly1305). A server configuration also issues and takes session
// tickets (endpoint/tls_session_tickets.h).
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#ifdef __cplusplus
extern "C" {
#endif

// Parses the first private key of the NUL-terminated PEM text and checks that
// it belongs to the text's first certificate. 0 on success.
int launcherParsePrivateKeyText(mbedtls_pk_context* key, const char* pemText, const char* password);

// Parses every certificate of the NUL-terminated PEM text, in order. 0 when
// all of them parse.
int launcherParseCertificateChainText(mbedtls_x509_crt* chain, const char* pemText);

int launcherSslConfigDefaults(mbedtls_ssl_config* config, int endpoint, int transport, int preset);

#ifdef __cplusplus
}
#endif
