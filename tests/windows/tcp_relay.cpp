// Forwards loopback TCP connections, for the end-to-end tests under Wine. The
// launcher serves only peers that belong to its own Windows user, and a Linux
// client under test has no Windows user at all; this relay, a Windows process
// of the launcher's user, makes the connections on the clients' behalf.
//
// Usage: tcp_relay LISTEN_PORT:TARGET_PORT... (127.0.0.1 on both sides).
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

void relay(SOCKET client, int targetPort) {
    SOCKET target = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback(targetPort);
    if (target == INVALID_SOCKET ||
        connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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

void acceptLoop(SOCKET listener, int targetPort) {
    for (;;) {
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client != INVALID_SOCKET)
            std::thread(relay, client, targetPort).detach();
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
        int targetPort = std::atoi(pair.substr(colon + 1).c_str());
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = loopback(listenPort);
        if (listener == INVALID_SOCKET ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, SOMAXCONN) != 0) {
            std::fprintf(stderr, "tcp_relay: cannot listen on %d\n", listenPort);
            return 1;
        }
        loops.emplace_back(acceptLoop, listener, targetPort);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::thread& loop : loops)
        loop.join();
    return 0;
}
