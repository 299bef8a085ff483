// What the endpoint fuzz targets share: the echo module loaded and the
// endpoint serving on a plain loopback port, with the routing of a real
// launcher but no delivery loop.
#pragma once

#include <civetweb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/process_info.h"
#include "endpoint/delivery.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "modules/module_loader.h"
#include "modules/module_store.h"
#include "protocol/message_routing.h"

[[noreturn]] inline void giveUp(const char* target, const char* why) {
    std::fprintf(stderr, "fuzz_%s: %s\n", target, why);
    std::abort();
}

// Starts the endpoint and returns its port.
inline int startFuzzEndpoint(const char* target) {
    using namespace launcher;
    namespace fs = std::filesystem;
    fs::path modules = fs::temp_directory_path() /
                       ("fuzz_" + std::string(target) + "-" + std::to_string(getpid())) / "modules";
    fs::create_directories(modules);
    fs::copy_file(LAUNCHER_FUZZ_ECHO_MODULE, modules / "echo.so",
                  fs::copy_options::overwrite_existing);
    useModulesDirectory(modules.string());
    if (loadInstalledModule("echo") != LoadError::None)
        giveUp(target, "echo does not load");
    // The library stays mapped; nothing else needs the files.
    fs::remove_all(modules.parent_path());

    // No delivery loop: the tick's queues are not what is fuzzed here.
    static const ConnectionCallbacks callbacks = pageCallbacks();
    mg_context* context = startServer("127.0.0.1:0", loadTlsIdentity(), callbacks);
    mg_server_port port[1];
    if (context == nullptr || mg_get_server_ports(context, 1, port) != 1)
        giveUp(target, "the endpoint does not start");
    // The launcher never runs exit handlers; here libFuzzer does, and the
    // server's threads must be gone before what they use is destroyed.
    static mg_context* running = context;
    std::atexit([] { mg_stop(running); });
    return port[0].port;
}
