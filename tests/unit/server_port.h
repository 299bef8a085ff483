// The port a test server started on "127.0.0.1:0" listens on.
#pragma once

#include <civetweb.h>

namespace launcher {

// 0 when the server is missing or has not exactly one port.
inline int listeningPort(mg_context* context) {
    mg_server_port ports[1];
    if (context == nullptr || mg_get_server_ports(context, 1, ports) != 1)
        return 0;
    return ports[0].port;
}

}  // namespace launcher
