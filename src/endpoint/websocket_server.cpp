#include "endpoint/websocket_server.h"

#include <civetweb.h>

#include <atomic>
#include <string>

#include "base/diagnostic_log.h"
#include "endpoint/client_registry.h"
#include "endpoint/connection_writer.h"
#include "endpoint/delivery.h"
#include "endpoint/install_subscribers.h"
#include "endpoint/origin_policy.h"
#include "endpoint/tls_buffered_input.h"
#include "endpoint/tls_handshake.h"
#include "platform/platform.h"

namespace launcher {

namespace {

// runServer's copy of the callbacks lives as long as the process: the
// WebSocket data callback gets a pointer to it.
ConnectionCallbacks serverCallbacks{};

// Long enough for any origin a page may have.
constexpr std::size_t kOriginExcerpt = 100;

ConnectionHandle handleOf(const mg_connection* connection) {
    return const_cast<ConnectionHandle>(connection);
}

// Whether the connection got its registry record when it connected: its
// user data is then the connection itself. Read on the connection's own
// thread, without the registry's lock, so every frame does not take it.
bool hasRecord(const mg_connection* connection) {
    return mg_get_user_connection_data(connection) == connection;
}

int onHttpRequest(mg_connection*, void*) {
    logDiagnostic("refused request: a plain HTTPS request, not a WebSocket upgrade");
    return 1;
}

// The handshake's peer check: only the user's own processes get through.
bool peerAllowed(platform::Socket socket) {
    if (platform::peerIsSameUser(socket))
        return true;
    logDiagnostic(
        "refused connection: its process belongs to another user, or its owner "
        "cannot be found");
    return false;
}

void logDroppedFrame(const mg_connection* connection, const char* why) {
    if (diagnosticLogOn())
        logDiagnostic("dropped frame on " + logConnection(connection) + ": " + why);
}

// Why the server library fails a connection, by the close code it hands
// over (a page's own Close with one of these codes reads the same).
const char* failureReason(unsigned code) {
    switch (code) {
        case 1002:
            return "a frame breaks the WebSocket protocol; the connection is closed with 1002";
        case 1007:
            return "text that is not UTF-8; the connection is closed with 1007";
        case 1008:
            return "a message did not arrive in its time; the connection is closed with 1008";
        case 1011:
            return "no memory for a message; the connection is closed with 1011";
        case 1009:
            return "over the size limit; the connection is closed with 1009";
        default:
            return nullptr;
    }
}

// Nothing on this endpoint is guarded by password files: say yes at once so
// the server library never looks for one.
int allowWithoutPasswordFile(mg_connection*, void*) {
    return 1;
}

int onWebSocketConnect(const mg_connection* connection, void*) {
    const char* origin = mg_get_header(connection, "Origin");
    if (!originAllowed(origin, builtInAllowedOrigins())) {
        logDiagnostic("refused connection: origin " + logExcerpt(origin, kOriginExcerpt) +
                      " is not allowed");
        return 1;
    }
    // Whatever is still kept under this handle belonged to an earlier
    // connection whose handshake never finished.
    forgetConnection(handleOf(connection));
    if (!addClient(handleOf(connection))) {
        logDiagnostic("refused connection: no memory for its record");
        return 1;
    }
    mg_set_user_connection_data(connection, handleOf(connection));
    return 0;
}

void onWebSocketReady(mg_connection* connection, void*) {
    // Without its writer the connection could never be delivered to: it
    // stays Connecting and is ended.
    bool writer = startWriter(handleOf(connection));
    if (writer)
        markClientReady(handleOf(connection));
    else {
        logDiagnostic("ended " + logConnection(connection) + ": no thread for its writer");
        mg_abort_connection(connection);
    }
}

int onWebSocketData(mg_connection* connection, int header, char* data, std::size_t length,
                    void* callbackData) {
    // The server library hands over whole messages, fragments gathered and
    // checked, and fails a connection that breaks the protocol by handing
    // over a Close with the code to answer.
    int opcode = header & 0x0F;
    // Replies to the requests read together go out together. Only TLS
    // input says when the worker is about to wait, which sends them.
    if (mg_get_request_info(connection)->is_ssl)
        beginReplies(handleOf(connection));
    if (!hasRecord(connection)) {
        logDroppedFrame(connection, "the connection has no record");
        return 1;
    }
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT) {
        const auto* callbacks = static_cast<const ConnectionCallbacks*>(callbackData);
        if (callbacks != nullptr && callbacks->handleTextMessage != nullptr)
            callbacks->handleTextMessage(connection, data, length);
    } else if (opcode == MG_WEBSOCKET_OPCODE_BINARY) {
        logDroppedFrame(connection, "binary, only text is read");
    } else if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        // Answer with a Close carrying the same code, 1000 when it has none.
        // No frame may follow a Close: the writer first finishes the frame it
        // is writing and then takes no more.
        char code[2] = {0x03, static_cast<char>(0xE8)};
        if (length >= 2) {
            code[0] = data[0];
            code[1] = data[1];
        }
        const char* failure = failureReason(static_cast<unsigned char>(code[0]) * 256u +
                                            static_cast<unsigned char>(code[1]));
        if (failure != nullptr)
            logDroppedMessage(connection, failure);
        endReplies();
        closeWriter(connection);
        mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, code, sizeof code);
    }
    return 1;
}

void onWebSocketClose(const mg_connection* connection, void*) {
    // Nothing more goes out, and nothing more is kept for this handle, which
    // a later connection may get. Replies still held go first, if the page
    // still reads.
    endReplies();
    stopWriter(handleOf(connection));
    forgetConnection(handleOf(connection));
    if (!hasRecord(connection))
        return;
    // Waits for a delivery under way to end.
    removeClient(handleOf(connection));
    mg_set_user_connection_data(connection, nullptr);
    // Its requests are answered and the tick no longer reaches it: modules
    // may let go of what they kept for it. The handle goes to no other
    // connection before this thread returns.
    if (serverCallbacks.connectionClosed != nullptr)
        serverCallbacks.connectionClosed(handleOf(connection));
}

// Called by the server library while it starts, before any of its threads
// runs: registered afterwards, a page that connects the moment the port opens
// could meet a server without them and be answered 404.
void registerHandlers(const mg_context* starting) {
    auto* context = const_cast<mg_context*>(starting);
    bindClientRegistry(context);
    mg_set_auth_handler(context, "", allowWithoutPasswordFile, nullptr);
    mg_set_request_handler(context, "", onHttpRequest, nullptr);
    mg_set_websocket_handler(context, "", onWebSocketConnect, onWebSocketReady, onWebSocketData,
                             onWebSocketClose, &serverCallbacks);
}

}  // namespace

mg_context* startServer(const char* listeningPorts, const char* identity,
                        const ConnectionCallbacks& callbacks) {
    if (mg_init_library(MG_FEATURES_TLS | MG_FEATURES_WEBSOCKET) == 0)
        return nullptr;
    if (identity == nullptr)
        return nullptr;
    // Only the user's own processes may reach the endpoint: anybody else's
    // connection is refused before the TLS handshake.
    setHandshakePeerCheck(peerAllowed);
    setHandshakeFailureLog([](const std::string& line) { logDiagnostic(line); });
    launcherSetBeforeWait([] { flushReplies(); });
    // Nagle's algorithm would hold a frame's second write back until the
    // page's delayed acknowledgement, about 40 ms per reply: turn it off.
    const char* options[] = {"listening_ports",
                             listeningPorts,
                             "enable_websocket_ping_pong",
                             "yes",
                             "ssl_certificate",
                             identity,
                             "tcp_nodelay",
                             "1",
                             nullptr};
    serverCallbacks = callbacks;
    mg_callbacks libraryCallbacks{};
    libraryCallbacks.init_context = registerHandlers;
    libraryCallbacks.exit_context = [](const mg_context*) { bindClientRegistry(nullptr); };
    return mg_start(&libraryCallbacks, nullptr, options);
}

namespace {

std::atomic<bool> serving{false};

}  // namespace

bool endpointServing() {
    return serving.load();
}

std::string listeningAddresses(std::string_view listeningPorts) {
    std::string text;
    while (!listeningPorts.empty()) {
        std::size_t end = listeningPorts.find(',');
        std::string_view one = listeningPorts.substr(0, end);
        // The library's trailing "s" marks a TLS port.
        if (one.ends_with('s'))
            one.remove_suffix(1);
        text += (text.empty() ? "" : " and ") + std::string(one);
        listeningPorts.remove_prefix(end == std::string_view::npos ? listeningPorts.size()
                                                                   : end + 1);
    }
    return text;
}

int runServer(const char* listeningPorts, const char* identity, ConnectionCallbacks callbacks) {
    mg_context* context = startServer(listeningPorts, identity, callbacks);
    if (context == nullptr)
        return 1;
    serving = true;
    logDiagnostic("endpoint: serving on " + listeningAddresses(listeningPorts));
    for (;;) {
        platform::sleepMilliseconds(deliveryPeriodMilliseconds);
        deliveryTick(serverCallbacks);
    }
}

void deliveryTick(const ConnectionCallbacks& callbacks) {
    std::size_t position = 0;
    // Busy, the connection and its record stay valid: its close waits.
    while (ConnectionHandle connection = claimForDelivery(position)) {
        if (callbacks.deliverPending != nullptr)
            callbacks.deliverPending(connection);
        // A page that has not taken what it was sent for a long time is
        // ended, so that its texts neither pile up nor wait for ever.
        if (writerStalled(connection)) {
            logDiagnostic("ended " + logConnection(connection) +
                          ": the page has taken nothing of what it was sent for too long");
            mg_abort_connection(connection);
        }
        endDelivery(connection);
    }
}

}  // namespace launcher
