#include "endpoint/websocket_server.h"

#include <civetweb.h>

#include <string>

#include "base/diagnostic_log.h"
#include "endpoint/client_registry.h"
#include "endpoint/connection_writer.h"
#include "endpoint/install_subscribers.h"
#include "endpoint/origin_policy.h"
#include "endpoint/tls_handshake.h"
#include "modules/module_loader.h"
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

ClientRecord* recordOf(const mg_connection* connection) {
    auto* record = static_cast<ClientRecord*>(mg_get_user_connection_data(connection));
    return record != nullptr && record->connection == connection ? record : nullptr;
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
        mg_set_user_connection_data(connection, nullptr);
        return 1;
    }
    // Whatever is still kept under this handle belonged to an earlier
    // connection whose handshake never finished.
    forgetConnection(handleOf(connection));
    mg_context* context = mg_get_context(connection);
    mg_lock_context(context);
    ClientRecord* record = addClientRecord(handleOf(connection));
    if (record != nullptr)
        mg_set_user_connection_data(connection, record);
    mg_unlock_context(context);
    if (record == nullptr) {
        logDiagnostic("refused connection: no memory for its record");
        return 1;
    }
    return 0;
}

void onWebSocketReady(mg_connection* connection, void*) {
    // Without its writer the connection could never be delivered to: it
    // stays Connecting and is ended.
    bool writer = startWriter(handleOf(connection));
    mg_context* context = mg_get_context(connection);
    mg_lock_context(context);
    ClientRecord* record = recordOf(connection);
    if (record != nullptr && writer)
        record->state = ClientState::Ready;
    mg_unlock_context(context);
    if (!writer) {
        logDiagnostic("ended " + logConnection(connection) + ": no thread for its writer");
        mg_abort_connection(connection);
    }
}

int onWebSocketData(mg_connection* connection, int header, char* data, std::size_t length,
                    void* callbackData) {
    int opcode = header & 0x0F;
    if (recordOf(connection) == nullptr) {
        logDroppedFrame(connection, "the connection has no record");
        return 1;
    }
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT) {
        const auto* callbacks = static_cast<const ConnectionCallbacks*>(callbackData);
        if (callbacks != nullptr && callbacks->handleTextMessage != nullptr)
            callbacks->handleTextMessage(connection, data, length);
    } else if (opcode == MG_WEBSOCKET_OPCODE_BINARY) {
        logDroppedFrame(connection, "binary, only text is read");
    } else if (opcode == MG_WEBSOCKET_OPCODE_CONTINUATION) {
        logDroppedFrame(connection,
                        "continuation of a fragmented message, whose first fragment alone is read");
    } else if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        // The server library closes with 1009 itself when a message is over
        // the size limit, before any of it has been read (a page's own Close
        // with 1009 reads the same).
        if (length >= 2 && static_cast<unsigned char>(data[0]) == 0x03 &&
            static_cast<unsigned char>(data[1]) == 0xF1)
            logDroppedMessage(connection,
                              "over the size limit; the connection is closed with 1009");
        // Answer with a Close carrying the same code (the server library also
        // comes here, with 1009, for a message over the size limit). No frame
        // may follow a Close: the writer first finishes the frame it is
        // writing and then takes no more.
        closeWriter(connection);
        mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, data,
                           length >= 2 ? 2 : 0);
    }
    return 1;
}

void onWebSocketClose(const mg_connection* connection, void*) {
    // Nothing more goes out, and nothing more is kept for this handle, which
    // a later connection may get.
    stopWriter(handleOf(connection));
    forgetConnection(handleOf(connection));
    mg_context* context = mg_get_context(connection);
    mg_lock_context(context);
    ClientRecord* record = recordOf(connection);
    if (record == nullptr) {
        mg_unlock_context(context);
        return;
    }
    while (record->state == ClientState::Busy) {
        mg_unlock_context(context);
        platform::sleepMilliseconds(deliveryPeriodMilliseconds);
        mg_lock_context(context);
    }
    removeClientRecord(record);
    mg_set_user_connection_data(connection, nullptr);
    mg_unlock_context(context);
    // Its requests are answered and the tick no longer reaches it: modules
    // may let go of what they kept for it. The handle goes to no other
    // connection before this thread returns.
    notifyConnectionClosed(handleOf(connection));
}

// Called by the server library while it starts, before any of its threads
// runs: registered afterwards, a page that connects the moment the port opens
// could meet a server without them and be answered 404.
void registerHandlers(const mg_context* starting) {
    auto* context = const_cast<mg_context*>(starting);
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
    return mg_start(&libraryCallbacks, nullptr, options);
}

int runServer(const char* listeningPorts, const char* identity, ConnectionCallbacks callbacks) {
    mg_context* context = startServer(listeningPorts, identity, callbacks);
    if (context == nullptr)
        return 1;
    logDiagnostic(std::string("endpoint: serving on ") + listeningPorts);
    for (;;) {
        platform::sleepMilliseconds(deliveryPeriodMilliseconds);
        deliveryTick(context, serverCallbacks);
    }
}

void deliveryTick(mg_context* context, const ConnectionCallbacks& callbacks) {
    for (std::size_t i = 0;; ++i) {
        mg_lock_context(context);
        if (i >= clientRecordCount()) {
            mg_unlock_context(context);
            return;
        }
        ClientRecord* record = clientRecordAt(i);
        bool deliver = record->state == ClientState::Ready;
        if (deliver)
            record->state = ClientState::Busy;
        mg_unlock_context(context);
        if (!deliver)
            continue;
        if (callbacks.deliverPending != nullptr)
            callbacks.deliverPending(record->connection);
        // A page that has not taken what it was sent for a long time is
        // ended, so that its texts neither pile up nor wait for ever.
        if (writerStalled(record->connection)) {
            logDiagnostic("ended " + logConnection(record->connection) +
                          ": the page has taken nothing of what it was sent for too long");
            mg_abort_connection(record->connection);
        }
        mg_lock_context(context);
        record->state = ClientState::Ready;
        mg_unlock_context(context);
    }
}

}  // namespace launcher
