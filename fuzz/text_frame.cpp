// One text frame from a page, as the endpoint hands it over: the JSON
// envelope, the launcher's own commands and the routing to a loaded module
// (echo). Replies go out over one real connection on loopback, whose client
// reads and drops them.
#include <chrono>
#include <cstdint>
#include <thread>

#include "endpoint/client_registry.h"
#include "endpoint_fixture.h"
#include "ws_test_client.h"

using namespace launcher;

namespace {

ConnectionHandle connection = nullptr;

ConnectionHandle waitForReadyConnection() {
    for (int i = 0; i < 500; ++i) {
        auto records = clientSnapshot();
        if (!records.empty() && records.back().state == ClientState::Ready)
            return records.back().connection;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    giveUp("text_frame", "the client never became ready");
}

void setUp() {
    int port = startFuzzEndpoint("text_frame");
    static TestWsClient client;
    if (!client.connectTo(port))
        giveUp("text_frame", "no WebSocket connection");
    connection = waitForReadyConnection();
    std::thread([] {
        char sink[64 * 1024];
        while (recv(client.fd, sink, sizeof sink, 0) > 0) {
        }
    }).detach();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    handleTextMessage(connection, reinterpret_cast<const char*>(data), size);
    return 0;
}
