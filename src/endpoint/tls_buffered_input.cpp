#include "endpoint/tls_buffered_input.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

// Requests from pages are small: several sent back to back fit at once.
constexpr std::size_t kBufferSize = 4096;

struct BufferedInput {
    void* io;  // the socket routines' own context
    mbedtls_ssl_send_t* send;
    mbedtls_ssl_recv_t* recv;
    std::size_t start = 0;
    std::size_t end = 0;
    unsigned char bytes[kBufferSize];
};

int bufferedRecv(void* context, unsigned char* out, std::size_t length) {
    auto* input = static_cast<BufferedInput*>(context);
    if (input->start == input->end) {
        // Large reads go straight to the caller; nothing is left over then.
        if (length >= kBufferSize)
            return input->recv(input->io, out, length);
        int received = input->recv(input->io, input->bytes, kBufferSize);
        if (received <= 0)
            return received;
        input->start = 0;
        input->end = static_cast<std::size_t>(received);
    }
    std::size_t n = std::min(length, input->end - input->start);
    std::memcpy(out, input->bytes + input->start, n);
    input->start += n;
    return static_cast<int>(n);
}

// Sends touch nothing of the buffer, so a write on another thread never
// races with a read.
int bufferedSend(void* context, const unsigned char* data, std::size_t length) {
    auto* input = static_cast<BufferedInput*>(context);
    return input->send(input->io, data, length);
}

std::atomic<LauncherBeforeWait> beforeWait{nullptr};
// The connection this thread reads, and whether the hook runs on it now.
thread_local const mbedtls_ssl_context* readingOn = nullptr;
thread_local bool inHook = false;

void runBeforeWait() {
    LauncherBeforeWait hook = beforeWait.load(std::memory_order_relaxed);
    if (hook == nullptr || inHook)
        return;
    inHook = true;
    hook();
    inHook = false;
}

BufferedInput* inputOf(const mbedtls_ssl_context* ssl) {
    if (ssl == nullptr || ssl->f_recv != bufferedRecv)
        return nullptr;
    return static_cast<BufferedInput*>(ssl->p_bio);
}

}  // namespace

extern "C" void launcherSslSetBio(mbedtls_ssl_context* ssl, void* io, mbedtls_ssl_send_t* send,
                                  mbedtls_ssl_recv_t* recv,
                                  mbedtls_ssl_recv_timeout_t* recvTimeout) {
    auto* input = send != nullptr && recv != nullptr && recvTimeout == nullptr
                      ? new (std::nothrow) BufferedInput{io, send, recv, 0, 0, {}}
                      : nullptr;
    if (input == nullptr) {
        // Without the buffer the connection still works, unbuffered.
        mbedtls_ssl_set_bio(ssl, io, send, recv, recvTimeout);
        return;
    }
    mbedtls_ssl_set_bio(ssl, input, bufferedSend, bufferedRecv, nullptr);
}

extern "C" void launcherSslFree(mbedtls_ssl_context* ssl) {
    BufferedInput* input = inputOf(ssl);
    mbedtls_ssl_free(ssl);
    delete input;
}

extern "C" void* launcherSslTransport(const mbedtls_ssl_context* ssl) {
    const BufferedInput* input = inputOf(ssl);
    return input != nullptr ? input->io : ssl->p_bio;
}

extern "C" size_t launcherSslBytesAvailable(const mbedtls_ssl_context* ssl) {
    readingOn = ssl;
    std::size_t decrypted = mbedtls_ssl_get_bytes_avail(ssl);
    if (decrypted > 0)
        return decrypted;
    const BufferedInput* input = inputOf(ssl);
    if (input != nullptr && input->start != input->end)
        return MBEDTLS_SSL_IN_CONTENT_LEN;
    runBeforeWait();
    return 0;
}

extern "C" int launcherSslWrite(mbedtls_ssl_context* ssl, const unsigned char* data,
                                size_t length) {
    if (ssl == readingOn)
        runBeforeWait();
    return mbedtls_ssl_write(ssl, data, length);
}

extern "C" void launcherSetBeforeWait(LauncherBeforeWait hook) {
    beforeWait = hook;
}
