// A sequence of WebSocket frames from a page, as they come off the socket:
// fragments, control frames between them, reserved bits and opcodes, text
// that is not UTF-8, and lengths of every form, wrapping ones included. The
// server library's read loop feeds them to the frame reader and hands whole
// messages to the launcher's routing (echo is loaded). Each input goes over
// one connection on loopback and ends with a ping whose pong says the
// endpoint has read it all; an input that fails the connection is followed by
// a new one.
//
// Input: frames as on the wire, a header byte (FIN, RSV and opcode) and a
// length byte (mask bit and 7-bit length; 126 and 127: the next 2 or 8 bytes
// hold it), except that the mask key is not in the input: a masked frame gets
// a fixed key, and its payload bytes are masked with it. A frame announcing
// more than the input still holds gets what there is, and the connection
// ends there, half-way through the frame.
#include <cstdint>
#include <string>

#include "endpoint_fixture.h"
#include "ws_test_client.h"

namespace {

int port = 0;
TestWsClient client;

// Sends the ping that ends an input and reads up to its pong. False when the
// endpoint ended the connection instead.
bool settle() {
    static const std::string token = "end of input";
    if (!client.sendFrame(9, true, token))
        return false;
    for (;;) {
        auto frame = client.readFrame(30000);
        if (!frame)
            return false;
        if (frame->first == 10 && frame->second == token)
            return true;
        if (frame->first == 8)
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    port = startFuzzEndpoint("frame_sequence");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // On a busy machine an upgrade can take longer than the client waits:
    // a few tries before the endpoint counts as gone.
    for (int tries = 0; client.fd < 0; tries++) {
        if (tries == 3)
            giveUp("frame_sequence", "no WebSocket connection");
        if (!client.connectTo(port))
            client.closeSocket();
    }
    std::size_t at = 0;
    bool sent = true;
    bool whole = true;
    while (sent && whole && at + 2 <= size) {
        std::size_t start = at;
        bool masked = (data[at + 1] & 0x80) != 0;
        std::uint64_t length = data[at + 1] & 0x7F;
        at += 2;
        std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra > size - at) {
            at = size;
            whole = false;
            break;
        }
        if (extra > 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; i++)
                length = length << 8 | data[at + i];
            at += extra;
        }
        std::string bytes(reinterpret_cast<const char*>(data + start), at - start);
        if (masked)
            bytes += TestWsClient::maskKey();
        std::size_t payload = length > size - at ? size - at : static_cast<std::size_t>(length);
        whole = payload == length;
        std::string body(reinterpret_cast<const char*>(data + at), payload);
        if (masked)
            TestWsClient::maskPayload(body);
        at += payload;
        sent = client.sendBytes(bytes + body);
    }
    // An unfinished message stays open across inputs until a later one
    // breaks the rules; a failed connection, or one left inside a frame, is
    // replaced.
    if (!sent || !whole || !settle())
        client.closeSocket();
    return 0;
}
