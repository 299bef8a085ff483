// Who owns the other end of a loopback connection, asked of the kernel's
// socket table through sock_diag: the peer's socket is the one whose source is
// our peer address and whose destination is our own address.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

namespace launcher::platform {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

// Copies an endpoint's address and port into a lookup key's fields.
bool endpointOf(const sockaddr_storage& address, __be32 (&ip)[4], __be16& port) {
    std::memset(ip, 0, sizeof ip);
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(ip, &v4.sin_addr, sizeof v4.sin_addr);
        port = v4.sin_port;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(ip, &v6.sin6_addr, sizeof v6.sin6_addr);
        port = v6.sin6_port;
        return true;
    }
    return false;
}

// The owning uid of the TCP socket from `source` to `destination`; false when
// the kernel knows no such socket or cannot be asked.
bool tcpSocketOwner(const sockaddr_storage& source, const sockaddr_storage& destination,
                    uid_t& owner) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = static_cast<__u8>(source.ss_family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (source.ss_family != destination.ss_family ||
        !endpointOf(source, query.request.id.idiag_src, query.request.id.idiag_sport) ||
        !endpointOf(destination, query.request.id.idiag_dst, query.request.id.idiag_dport))
        return false;

    Descriptor diag{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (diag.fd < 0)
        return false;
    // The kernel answers at once; the time-out only guards against the
    // unexpected.
    timeval limit{1, 0};
    setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query))
        return false;

    alignas(nlmsghdr) char reply[8192];
    ssize_t length = recv(diag.fd, reply, sizeof reply, 0);
    if (length <= 0)
        return false;
    auto* message = reinterpret_cast<nlmsghdr*>(reply);
    auto remaining = static_cast<unsigned>(length);
    for (; NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            return false;  // an error (no such socket) or the end of the answer
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        if (found->id.idiag_sport != query.request.id.idiag_sport ||
            found->id.idiag_dport != query.request.id.idiag_dport)
            continue;
        owner = found->idiag_uid;
        return true;
    }
    return false;
}

}  // namespace

bool peerIsSameUser(Socket socket) {
    int fd = static_cast<int>(socket);
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    uid_t owner = 0;
    return tcpSocketOwner(peer, local, owner) && owner == geteuid();
}

bool ipv6LoopbackAvailable() {
    Descriptor probe{socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (probe.fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;  // port 0: any free one
    return bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace launcher::platform
