#include "endpoint/tls_handshake.h"

#include <mbedtls/net_sockets.h>

#include "endpoint/tls_buffered_input.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Set by the server start, before its worker threads exist, and by tests.
std::atomic<PeerCheck> peerCheck{nullptr};
std::atomic<unsigned> deadlineMilliseconds{defaultHandshakeDeadlineMilliseconds};
std::atomic<HandshakeFailureLog> failureLog{nullptr};

}  // namespace

namespace {

// Why a handshake failed, for the log: the code, and what the client's alert
// says. Nothing of the session's keys or data goes in.
void logHandshakeFailure(const mbedtls_ssl_context* ssl, int rc) {
    HandshakeFailureLog log = failureLog;
    if (log == nullptr)
        return;
    char code[16];
    std::snprintf(code, sizeof code, "-0x%04X", static_cast<unsigned>(-rc));
    std::string why;
    if (rc == MBEDTLS_ERR_SSL_TIMEOUT) {
        why = "no complete handshake within " + std::to_string(deadlineMilliseconds.load()) + " ms";
    } else if (rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE && ssl->in_msg != nullptr) {
        // The alert's description is the second byte of the record.
        int alert = ssl->in_msg[1];
        bool untrusted = alert == MBEDTLS_SSL_ALERT_MSG_BAD_CERT ||
                         alert == MBEDTLS_SSL_ALERT_MSG_CERT_UNKNOWN ||
                         alert == MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA;
        why = "the client sent alert " + std::to_string(alert) +
              (untrusted ? " (it does not trust the certificate)" : "");
    } else if (rc == MBEDTLS_ERR_NET_CONN_RESET || rc == MBEDTLS_ERR_SSL_CONN_EOF) {
        why = "the client closed the connection";
    } else {
        why = "TLS error";
    }
    log("refused connection: TLS handshake failed: " + why + " (" + code + ")");
}

void logHandshakeResumed() {
    HandshakeFailureLog log = failureLog;
    if (log != nullptr)
        log("TLS handshake: session resumed from its ticket");
}

}  // namespace

void setHandshakePeerCheck(PeerCheck check) {
    peerCheck = check;
}

void setHandshakeFailureLog(HandshakeFailureLog log) {
    failureLog = log;
}

void setHandshakeDeadline(unsigned milliseconds) {
    deadlineMilliseconds = milliseconds;
}

// The library's accepted sockets are non-blocking and its own handshake loop
// retries at once whenever the handshake wants more: a client that sends
// nothing would keep a worker thread spinning, for ever. Here the handshake
// waits for the socket and gives up at the deadline.
extern "C" int launcherSslHandshake(mbedtls_ssl_context* ssl) {
    // The library hands the socket over as the transport's context, beneath
    // the read buffer.
    auto* socket = static_cast<mbedtls_net_context*>(launcherSslTransport(ssl));
    if (socket == nullptr)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    PeerCheck check = peerCheck;
    if (check != nullptr && !check(socket->fd))
        return MBEDTLS_ERR_NET_ACCEPT_FAILED;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(deadlineMilliseconds.load());
    // A resumed session skips the server's certificate: the TLS library
    // names no other sign of it, and only step by step does it show.
    bool certificateSent = false;
    for (;;) {
        int rc = 0;
        while (rc == 0 && ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) {
            rc = mbedtls_ssl_handshake_step(ssl);
            if (ssl->state == MBEDTLS_SSL_SERVER_CERTIFICATE)
                certificateSent = true;
        }
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (rc != 0)
                logHandshakeFailure(ssl, rc);
            else if (!certificateSent)
                logHandshakeResumed();
            return rc;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            logHandshakeFailure(ssl, MBEDTLS_ERR_SSL_TIMEOUT);
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        // Waits with select(): descriptors at FD_SETSIZE or above fail here,
        // which the default descriptor limit of a process never reaches.
        std::uint32_t direction =
            rc == MBEDTLS_ERR_SSL_WANT_READ ? MBEDTLS_NET_POLL_READ : MBEDTLS_NET_POLL_WRITE;
        int ready = mbedtls_net_poll(socket, direction, static_cast<std::uint32_t>(left));
        if (ready < 0)
            return ready;
    }
}
