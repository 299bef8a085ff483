// The server library's opaque pointer for one WebSocket connection. It tells
// connections apart everywhere: callbacks, queues, subscriptions, modules.
#pragma once

#include <cstddef>

struct mg_connection;

namespace launcher {

using ConnectionHandle = mg_connection*;

// The two routines start-up hands to the server.
struct ConnectionCallbacks {
    // Writes what waits for a connection; called by the delivery tick.
    void (*deliverPending)(ConnectionHandle connection);
    // Handles one received text message, its fragments gathered: data is not
    // NUL-terminated.
    void (*handleTextMessage)(ConnectionHandle connection, const char* data, std::size_t length);
    // The connection has closed and nothing else will be called for it; the
    // handle goes to no other connection before this returns.
    void (*connectionClosed)(ConnectionHandle connection) = nullptr;
};

}  // namespace launcher
