// The server library's TLS handshake goes through launcherSslHandshake, which
// first lets the endpoint refuse the peer (before any TLS byte is exchanged)
// and then gives the handshake a deadline. A failure of either is a failed
// handshake: the library closes the connection and no callback sees it.
#pragma once

#include <mbedtls/ssl.h>

#include <cstdint>
#include <string>

#ifdef __cplusplus
extern "C" {
#endif

int launcherSslHandshake(mbedtls_ssl_context* ssl);

#ifdef __cplusplus
}
#endif

// Decides from the accepted socket (a descriptor, or a SOCKET on Windows)
// whether its peer may go on to the handshake. Null admits every peer.
using PeerCheck = bool (*)(std::intptr_t socket);
void setHandshakePeerCheck(PeerCheck check);

// Where a failed handshake, and one that resumed a session, is told, in words
// without secrets. Null tells nobody.
using HandshakeFailureLog = void (*)(const std::string& line);
void setHandshakeFailureLog(HandshakeFailureLog log);

// How long a client has for the whole handshake; tests shorten it.
constexpr unsigned defaultHandshakeDeadlineMilliseconds = 10000;
void setHandshakeDeadline(unsigned milliseconds);
