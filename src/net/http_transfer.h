// The launcher's two kinds of outgoing GET: a short reply into memory (the
// manifest) and a module archive into a file. Both verify the server's
// certificate and host name, follow at most three redirects, refuse to run
// when an option of theirs is refused, and boil the outcome down to 0
// (success) or 1 (any failure), with the reason in words for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace launcher {

// How long a transfer may take to connect (name look-up, TCP and TLS) and how
// long it may go on at under 1 byte/s before it is given up as failed. The
// speed is that of the last few seconds, so a stall after a fast start is
// noticed a few seconds later than that.
struct TransferLimits {
    long connectSeconds;
    long stallSeconds;
};
constexpr TransferLimits kDefaultTransferLimits{30, 30};

// The limits of every transfer that starts from now on; tests shorten them.
void setTransferLimits(TransferLimits limits);

// The oldest HTTP library the transfers run with: older ones lack the
// options that keep redirects on the allowed schemes and take the vendor CA
// from memory. Below it every transfer fails.
constexpr unsigned kMinimumCurlVersion = 0x075500;  // 7.85.0
constexpr char kMinimumCurlVersionText[] = "7.85.0";

// The largest reply fetchToMemory keeps; a longer one fails the transfer.
constexpr std::uint32_t kMaxReplyBytes = 8u << 20;

// Reply body of fetchToMemory. The caller starts it as {nullptr, 0}, owns it
// and releases bytes with free(); the bytes are not NUL-terminated.
struct ResponseBuffer {
    char* bytes;
    std::uint32_t length;
};

// HTTPS only, redirects included. 0 when the final status is 200; the body
// (of any status, up to kMaxReplyBytes) is left in buffer. timeoutSeconds
// limits the whole transfer. error (may be null) receives why it failed.
int fetchToMemory(const char* url, ResponseBuffer* buffer, long timeoutSeconds,
                  std::string* error = nullptr);

// Called as a download goes on with the bytes now in the file and the file's
// expected length (the bytes kept from before plus the length the server
// announced; only the former while none is known). A non-zero return aborts
// the transfer.
using DownloadProgress = int (*)(void* data, std::int64_t fileBytes, std::int64_t expectedBytes);

// Called with each piece of the body as it is written, at its offset in the
// file; a piece at offset 0 starts the file anew.
using DownloadWritten = void (*)(void* data, std::int64_t fileOffset, const char* bytes,
                                 std::size_t count);

// How a download ended, beyond its 0 or 1.
struct DownloadOutcome {
    long status = 0;         // the final HTTP status; 0 when no answer came
    bool tooLarge = false;   // stopped because the file would pass maxSize
    bool restarted = false;  // a range was asked for, the whole body came (200)
    std::string error;       // why it failed, in words; empty on success
};

// HTTP or HTTPS. resumeOffset 0 starts a new file: whatever is at path (a
// link itself, never what it points to) is removed and a file is created
// there that nobody else can have made. Otherwise the body from that offset
// on is asked for and appended to the existing regular file, which must not
// be a link; a server that sends the whole body instead (200) has the file
// started again from byte 0. Either way nothing is written through a link,
// and only the body of a 200 or 206 is ever written. The file never grows
// past maxSize bytes: the transfer fails (tooLarge) before that, as soon as
// the announced length or the bytes received pass it. 0 when the final
// status is 200 or 206 and the body arrived whole. progress and written may
// be null; both get progressData.
int downloadToFile(const char* url, const char* path, std::int64_t resumeOffset,
                   std::int64_t maxSize, DownloadProgress progress, void* progressData,
                   DownloadOutcome* outcome = nullptr, DownloadWritten written = nullptr);

}  // namespace launcher
