// One text frame from a page, as the endpoint hands it over: the JSON
// envelope, the launcher's own commands and the routing to a loaded module
// (echo). Replies go out over one real connection on loopback, whose client
// reads and drops them.
#include <civetweb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/process_info.h"
#include "endpoint/client_registry.h"
#include "endpoint/delivery.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "modules/module_loader.h"
#include "protocol/message_routing.h"
#include "ws_test_client.h"

using namespace launcher;

namespace {

ConnectionHandle connection = nullptr;

[[noreturn]] void giveUp(const char* why) {
    std::fprintf(stderr, "fuzz_text_frame: %s\n", why);
    std::abort();
}

ConnectionHandle waitForReadyConnection() {
    for (int i = 0; i < 500; ++i) {
        ConnectionHandle ready = nullptr;
        auto records = clientSnapshot();
        if (!records.empty() && records.back().state == ClientState::Ready)
            ready = records.back().connection;
        if (ready != nullptr)
            return ready;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    giveUp("the client never became ready");
}

void setUp() {
    namespace fs = std::filesystem;
    fs::path modules =
        fs::temp_directory_path() / ("fuzz_text_frame-" + std::to_string(getpid())) / "modules";
    fs::create_directories(modules);
    fs::copy_file(LAUNCHER_FUZZ_ECHO_MODULE, modules / "echo.so",
                  fs::copy_options::overwrite_existing);
    modulesDirectory = modules.string();
    if (loadModule("echo") != LoadError::None)
        giveUp("echo does not load");
    // The library stays mapped; nothing else needs the files.
    fs::remove_all(modules.parent_path());

    // No delivery loop: the tick's queues are not what is fuzzed here.
    static const ConnectionCallbacks callbacks{deliverPending, handleTextMessage};
    mg_context* context = startServer("127.0.0.1:0", loadTlsIdentity(), callbacks);
    mg_server_port port[1];
    if (context == nullptr || mg_get_server_ports(context, 1, port) != 1)
        giveUp("the endpoint does not start");
    static TestWsClient client;
    if (!client.connectTo(port[0].port))
        giveUp("no WebSocket connection");
    connection = waitForReadyConnection();
    // The launcher never runs exit handlers; here libFuzzer does, and the
    // server's threads must be gone before the registry is destroyed.
    static mg_context* running = context;
    std::atexit([] { mg_stop(running); });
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
