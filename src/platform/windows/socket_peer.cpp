// Who owns the other end of a loopback connection: the system's TCP table
// names the process that owns the peer's socket (the row whose local end is
// our peer and whose remote end is us), and that process's token names its
// user.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/process_user.h"

namespace launcher::platform {

namespace {

// A handle that closes itself.
struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value != nullptr)
            CloseHandle(value);
    }
};

bool runsAsThisUser(DWORD processId) {
    if (processId == 0)
        return false;  // the table knows no owner
    // Another user's process normally cannot even be opened: refused too.
    Handle peer;
    peer.value = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (peer.value == nullptr)
        return false;
    std::vector<unsigned char> theirs = windows::processUserSid(peer.value);
    std::vector<unsigned char> ours = windows::processUserSid(GetCurrentProcess());
    return !theirs.empty() && !ours.empty() &&
           EqualSid(windows::sidOf(theirs), windows::sidOf(ours));
}

// The connected sockets of one address family (no listeners), with each
// socket's owning process.
std::vector<unsigned char> connectionTable(ULONG family) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    // Connections come and go between the calls: ask again until it fits.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE,
                                           family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR && !table.empty())
            return table;
        if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR)
            return {};
        table.assign(size + 4096, 0);
        size = static_cast<DWORD>(table.size());
    }
    return {};
}

// Ports sit in network order in the low 16 bits of the table's words.
bool samePort(DWORD tablePort, u_short port) {
    return static_cast<u_short>(tablePort & 0xFFFF) == port;
}

DWORD ownerOf(const sockaddr_in& peer, const sockaddr_in& local) {
    std::vector<unsigned char> bytes = connectionTable(AF_INET);
    if (bytes.empty())
        return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == peer.sin_addr.s_addr && samePort(row.dwLocalPort, peer.sin_port) &&
            row.dwRemoteAddr == local.sin_addr.s_addr && samePort(row.dwRemotePort, local.sin_port))
            return row.dwOwningPid;
    }
    return 0;
}

DWORD ownerOf(const sockaddr_in6& peer, const sockaddr_in6& local) {
    std::vector<unsigned char> bytes = connectionTable(AF_INET6);
    if (bytes.empty())
        return 0;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (std::memcmp(row.ucLocalAddr, &peer.sin6_addr, 16) == 0 &&
            samePort(row.dwLocalPort, peer.sin6_port) &&
            std::memcmp(row.ucRemoteAddr, &local.sin6_addr, 16) == 0 &&
            samePort(row.dwRemotePort, local.sin6_port))
            return row.dwOwningPid;
    }
    return 0;
}

}  // namespace

bool peerIsSameUser(Socket socket) {
    auto handle = static_cast<SOCKET>(socket);
    sockaddr_storage local{}, peer{};
    int localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.ss_family != peer.ss_family)
        return false;
    DWORD owner = 0;
    if (peer.ss_family == AF_INET)
        owner = ownerOf(reinterpret_cast<const sockaddr_in&>(peer),
                        reinterpret_cast<const sockaddr_in&>(local));
    else if (peer.ss_family == AF_INET6)
        owner = ownerOf(reinterpret_cast<const sockaddr_in6&>(peer),
                        reinterpret_cast<const sockaddr_in6&>(local));
    return runsAsThisUser(owner);
}

bool ipv6LoopbackAvailable() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
    bool available = false;
    SOCKET probe = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (probe != INVALID_SOCKET) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;  // port 0: any free one
        available = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        closesocket(probe);
    }
    WSACleanup();
    return available;
}

}  // namespace launcher::platform
