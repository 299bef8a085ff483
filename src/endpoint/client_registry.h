// The accepted WebSocket connections, in the order they were accepted, each
// with a small state so that a connection is never torn down mid-delivery.
// Thread-safe: every function takes the server context lock itself and none
// may be called with it held; it is a leaf lock (docs/architecture.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "endpoint/connection.h"

struct mg_context;

namespace launcher {

enum class ClientState : std::int32_t {
    Free = 0,        // no longer belongs to a connection
    Connecting = 1,  // handshake under way
    Ready = 2,       // the delivery tick may deliver to it
    Busy = 3,        // the delivery tick is delivering to it now
};

struct ClientRecord {
    ConnectionHandle connection;
    ClientState state;
};

// Guards the registry with this server's context lock from now on; called
// while the server starts, before any connection, and with null once it has
// stopped (nothing else runs then).
void bindClientRegistry(mg_context* context);

// Appends a Connecting record for the connection. A record left behind by an
// earlier connection with the same handle (its handshake failed, so it never
// got a close) is dropped first. False when no record can be made.
bool addClient(ConnectionHandle connection);

// A Connecting record becomes Ready. False when the connection has none.
bool markClientReady(ConnectionHandle connection);

// Waits until no delivery to the connection is under way, then takes its
// record out of the registry: no delivery starts for it afterwards.
void removeClient(ConnectionHandle connection);

// Starting at registry position `position`, the first Ready connection, now
// Busy; `position` moves past it. Null at the end of the registry. A record
// that joins or moves up meanwhile may wait for the next pass.
ConnectionHandle claimForDelivery(std::size_t& position);

// The delivery to a Busy connection is over: Ready again.
void endDelivery(ConnectionHandle connection);

// A copy of the records, in order: for tests and measurements.
std::vector<ClientRecord> clientSnapshot();

}  // namespace launcher
