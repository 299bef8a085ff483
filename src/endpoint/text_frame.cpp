#include "endpoint/text_frame.h"

#include <civetweb.h>

#include <cstring>
#include <memory>
#include <new>

namespace launcher {

namespace {

constexpr std::size_t kMaxHeader = 10;
// Replies and events are small: most frames are built on the stack.
constexpr std::size_t kStackFrame = 2048;

std::size_t writeHeader(unsigned char* out, std::size_t length) {
    out[0] = 0x80 | MG_WEBSOCKET_OPCODE_TEXT;  // final fragment
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i)
        out[2 + i] =
            static_cast<unsigned char>(static_cast<unsigned long long>(length) >> (56 - 8 * i));
    return 10;
}

}  // namespace

bool writeTextFrame(ConnectionHandle connection, const char* data, std::size_t length) {
    // The server library's own frame write sends the header and the payload
    // as two writes, which the TLS layer turns into two records.
    unsigned char stackFrame[kStackFrame];
    std::unique_ptr<unsigned char[]> heapFrame;
    unsigned char* frame = stackFrame;
    if (length > kStackFrame - kMaxHeader) {
        heapFrame.reset(new (std::nothrow) unsigned char[length + kMaxHeader]);
        if (heapFrame == nullptr) {
            // The library's own write, header and payload apart, needs no copy.
            int written = mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_TEXT, data, length);
            return written > 0 && static_cast<std::size_t>(written) >= length;
        }
        frame = heapFrame.get();
    }
    std::size_t header = writeHeader(frame, length);
    if (length > 0)
        std::memcpy(frame + header, data, length);
    // The same per-connection lock the library's frame writes take.
    mg_lock_connection(connection);
    int written = mg_write(connection, frame, header + length);
    mg_unlock_connection(connection);
    return written > 0 && static_cast<std::size_t>(written) == header + length;
}

void appendTextFrame(std::string& frames, const char* data, std::size_t length) {
    unsigned char header[kMaxHeader];
    frames.append(reinterpret_cast<const char*>(header), writeHeader(header, length));
    frames.append(data, length);
}

bool writeFrames(ConnectionHandle connection, const std::string& frames) {
    if (frames.empty())
        return true;
    mg_lock_connection(connection);
    int written = mg_write(connection, frames.data(), frames.size());
    mg_unlock_connection(connection);
    return written > 0 && static_cast<std::size_t>(written) == frames.size();
}

}  // namespace launcher
