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
#include <civetweb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "endpoint/client_registry.h"
#include "endpoint/delivery.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "modules/module_loader.h"
#include "protocol/message_routing.h"
#include "ws_test_client.h"

using namespace launcher;

namespace {

int port = 0;
TestWsClient client;

[[noreturn]] void giveUp(const char* why) {
    std::fprintf(stderr, "fuzz_frame_sequence: %s\n", why);
    std::abort();
}

void setUp() {
    namespace fs = std::filesystem;
    fs::path modules =
        fs::temp_directory_path() / ("fuzz_frame_sequence-" + std::to_string(getpid())) / "modules";
    fs::create_directories(modules);
    fs::copy_file(LAUNCHER_FUZZ_ECHO_MODULE, modules / "echo.so",
                  fs::copy_options::overwrite_existing);
    modulesDirectory = modules.string();
    if (loadModule("echo") != LoadError::None)
        giveUp("echo does not load");
    fs::remove_all(modules.parent_path());

    // No delivery loop: replies are written at once by the reading thread.
    static const ConnectionCallbacks callbacks{deliverPending, handleTextMessage};
    mg_context* context = startServer("127.0.0.1:0", loadTlsIdentity(), callbacks);
    mg_server_port ports[1];
    if (context == nullptr || mg_get_server_ports(context, 1, ports) != 1)
        giveUp("the endpoint does not start");
    port = ports[0].port;
    // The server's threads must be gone before libFuzzer's exit handlers
    // destroy what they use.
    static mg_context* running = context;
    std::atexit([] { mg_stop(running); });
}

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
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (client.fd < 0 && !client.connectTo(port))
        giveUp("no WebSocket connection");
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
