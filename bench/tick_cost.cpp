// What the delivery tick costs the main thread: 50 open connections, the two
// example modules loaded, ticks run the way the launcher runs them (sleep
// 100 ms, then one pass). Reports the main thread's CPU time per second of
// wall time, with ticker idle and with ticker pushing to every connection.
#include <civetweb.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/process_info.h"
#include "endpoint/client_registry.h"
#include "endpoint/delivery.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "modules/module_loader.h"
#include "modules/module_store.h"
#include "protocol/message_routing.h"
#include "ws_test_client.h"

using namespace launcher;

namespace {

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double measure(const ConnectionCallbacks& callbacks, int seconds) {
    auto start = std::chrono::steady_clock::now();
    double cpuStart = threadCpuSeconds();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(deliveryPeriodMilliseconds));
        deliveryTick(callbacks);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (threadCpuSeconds() - cpuStart) / wall;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s EXAMPLE_MODULES_DIR [seconds]\n", argv[0]);
        return 2;
    }
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    useModulesDirectory(argv[1]);
    if (loadInstalledModule("echo") != LoadError::None ||
        loadInstalledModule("ticker") != LoadError::None) {
        std::fprintf(stderr, "cannot load the example modules from %s\n", argv[1]);
        return 1;
    }
    const ConnectionCallbacks callbacks = pageCallbacks();
    mg_context* context = startServer("127.0.0.1:0", loadTlsIdentity(), callbacks);
    mg_server_port port[1];
    mg_get_server_ports(context, 1, port);

    constexpr int kConnections = 50;
    std::vector<std::unique_ptr<TestWsClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<TestWsClient>());
        if (!clients.back()->connectTo(port[0].port))
            return 1;
    }
    for (int ready = 0; ready < kConnections;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ready = 0;
        for (const ClientRecord& record : clientSnapshot())
            ready += record.state == ClientState::Ready;
    }

    double idle = measure(callbacks, seconds);
    std::printf("idle modules:   %.4f s CPU per s (%.2f%% of one core)\n", idle, idle * 100);

    // Every client asks ticker to push; a reader thread drains the sockets.
    for (auto& c : clients)
        c->sendText(R"({"target": "ticker", "request": {"act": "start"}})");
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading)
            for (auto& c : clients)
                c->readFrame(1);
    });
    double pushing = measure(callbacks, seconds);
    reading = false;
    reader.join();
    std::printf("ticker pushing: %.4f s CPU per s (%.2f%% of one core), %d frames/s\n", pushing,
                pushing * 100, kConnections * 10);
    for (auto& c : clients)
        c->closeSocket();
    mg_stop(context);
    return 0;
}
