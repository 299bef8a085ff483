// A sequence of WebSocket frames from a page, as they come off the socket:
// fragments, control frames between them, reserved bits and opcodes, text
// that is not UTF-8. The server library's read loop gathers and checks them
// and hands whole messages to the launcher's routing (echo is loaded). Each
// input goes over one connection on loopback and ends with a ping whose pong
// says the endpoint has read it all; an input that fails the connection is
// followed by a new one.
//
// Input: frames one after another, each a header byte (FIN, RSV and opcode
// as on the wire), a length byte (255: the next two bytes hold it) and that
// many payload bytes, fewer when the input ends first.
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
    if (client.fd < 0 && !client.connectTo(port))
        giveUp("frame_sequence", "no WebSocket connection");
    std::size_t at = 0;
    bool sent = true;
    while (sent && at + 2 <= size) {
        int header = data[at];
        std::size_t length = data[at + 1];
        at += 2;
        if (length == 255 && at + 2 <= size) {
            length = std::size_t{data[at]} << 8 | data[at + 1];
            at += 2;
        }
        if (length > size - at)
            length = size - at;
        sent = client.sendFrame(header & 0x7F, (header & 0x80) != 0,
                                {reinterpret_cast<const char*>(data + at), length});
        at += length;
    }
    // An unfinished message stays open across inputs until a later one
    // breaks the rules; a failed connection is replaced.
    if (!sent || !settle())
        client.closeSocket();
    return 0;
}
