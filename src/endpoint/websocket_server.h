// The loopback TLS WebSocket endpoint: the only way in from a web page.
#pragma once

#include <string>
#include <string_view>

#include "endpoint/connection.h"

struct mg_context;

namespace launcher {

// The addresses of a listeningPorts text for people to read:
// "127.0.0.1:25945s,[::1]:25945s" is "127.0.0.1:25945 and [::1]:25945".
std::string listeningAddresses(std::string_view listeningPorts);

// Starts the endpoint on listeningPorts (such as "127.0.0.1:25945s") with the
// PEM identity text and, once it serves, runs the delivery loop forever.
// Returns 1 only when the endpoint cannot be started.
int runServer(const char* listeningPorts, const char* identity, ConnectionCallbacks callbacks);

// True once runServer listens on a port (it never stops while the process runs).
bool endpointServing();

// The start half of runServer: library set-up, server start and handler
// registration. Null when the server cannot be started.
mg_context* startServer(const char* listeningPorts, const char* identity,
                        const ConnectionCallbacks& callbacks);

// One pass over the registry: each Ready connection is made Busy, given to
// deliverPending, and made Ready again.
void deliveryTick(const ConnectionCallbacks& callbacks);

constexpr unsigned deliveryPeriodMilliseconds = 100;

}  // namespace launcher
