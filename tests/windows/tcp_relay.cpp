// Forwards loopback TCP connections, for the end-to-end tests under Wine. The
// launcher serves only peers that belong to its own Windows user, and a Linux
// client under test has no Windows user at all; this relay, a Windows process
// of the launcher's user, makes the connections on the clients' behalf.
//
// Usage: tcp_relay LISTEN_PORT:TARGET... where TARGET is PORT (127.0.0.1) or
// [::1]:PORT; it listens on 127.0.0.1.
// Prints "ready" once every port listens; runs until it is ended.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void noDelay(SOCKET socket) {
    BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Copies one direction until it ends, then passes the end on.
void pump(SOCKET from, SOCKET to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        int got = recv(from, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (got <= 0)
            break;
        for (int sent = 0; sent < got;) {
            int n = send(to, buffer.data() + sent, got - sent, 0);
            if (n <= 0) {
                shutdown(from, SD_BOTH);
                return;
            }
            sent += n;
        }
    }
    shutdown(to, SD_SEND);
}

sockaddr_in6 loopback6(int port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<u_short>(port));
    address.sin6_addr = in6addr_loopback;
    return address;
}

struct Target {
    int port;
    bool ipv6;
};

bool connectTo(SOCKET socket, Target to) {
    if (to.ipv6) {
        sockaddr_in6 address = loopback6(to.port);
        return connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    sockaddr_in address = loopback(to.port);
    return connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void relay(SOCKET client, Target to) {
    SOCKET target = socket(to.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (target == INVALID_SOCKET || !connectTo(target, to)) {
        closesocket(client);
        if (target != INVALID_SOCKET)
            closesocket(target);
        return;
    }
    // Wine names a socket's owning process only once that process has used
    // the socket itself: an empty send does, before the launcher looks.
    send(target, "", 0, 0);
    noDelay(client);
    noDelay(target);
    std::thread upstream(pump, client, target);
    pump(target, client);
    upstream.join();
    closesocket(client);
    closesocket(target);
}

void acceptLoop(SOCKET listener, Target to) {
    for (;;) {
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client != INVALID_SOCKET)
            std::thread(relay, client, to).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 1;
    std::vector<std::thread> loops;
    for (int i = 1; i < argc; ++i) {
        std::string pair = argv[i];
        std::size_t colon = pair.find(':');
        if (colon == std::string::npos)
            return 2;
        int listenPort = std::atoi(pair.substr(0, colon).c_str());
        std::string target = pair.substr(colon + 1);
        Target to{0, target.starts_with("[::1]:")};
        to.port = std::atoi(target.substr(to.ipv6 ? 6 : 0).c_str());
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = loopback(listenPort);
        if (listener == INVALID_SOCKET ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, SOMAXCONN) != 0) {
            std::fprintf(stderr, "tcp_relay: cannot listen on %d\n", listenPort);
            return 1;
        }
        loops.emplace_back(acceptLoop, listener, to);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::thread& loop : loops)
        loop.join();
    return 0;
}
