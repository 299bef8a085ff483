// The server library's TLS connections read through a small buffer. The TLS
// library asks its input for a record's 5-byte header and then for the rest,
// two system calls per record, and the server library waits on the socket
// before each read unless the TLS layer says data is there. With the buffer,
// one read takes whatever the socket holds (often several records), and the
// server library is told about buffered bytes so it reads them without
// waiting first.
//
// The server library is built with mbedtls_ssl_set_bio, mbedtls_ssl_free and
// mbedtls_ssl_get_bytes_avail pointed at these.
#pragma once

#include <mbedtls/ssl.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Installs the buffer between the connection and the given socket routines.
void launcherSslSetBio(mbedtls_ssl_context* ssl, void* io, mbedtls_ssl_send_t* send,
                       mbedtls_ssl_recv_t* recv, mbedtls_ssl_recv_timeout_t* recvTimeout);

// Frees the connection and its buffer.
void launcherSslFree(mbedtls_ssl_context* ssl);

// The socket routines' own context beneath the buffer (the connection's
// transport context when it reads without one).
void* launcherSslTransport(const mbedtls_ssl_context* ssl);

// Decrypted bytes ready to read; when there are none but received bytes wait
// in the buffer, a count large enough to read a whole record. When it is 0
// the server library waits on the socket next: the hook below runs first.
size_t launcherSslBytesAvailable(const mbedtls_ssl_context* ssl);

// Runs on a connection's worker thread before it waits for more input, and
// before the server library writes a frame of its own (a Pong) to the
// connection that thread reads: the endpoint's replies held back meanwhile go
// out then, ahead of it. Null for none.
typedef void (*LauncherBeforeWait)(void);
void launcherSetBeforeWait(LauncherBeforeWait hook);

// The server library's writes, through the hook above.
int launcherSslWrite(mbedtls_ssl_context* ssl, const unsigned char* data, size_t length);

#ifdef __cplusplus
}
#endif
