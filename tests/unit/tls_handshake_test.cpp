// Who gets as far as the TLS handshake, and for how long.
#include "endpoint/tls_handshake.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <vector>

#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "platform/platform.h"
#include "server_port.h"
#include "tls_test_client.h"

using namespace launcher;

namespace {

int connectedSocket(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool endedByPeer(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, timeoutMs) == 1 && recv(fd, &c, 1, 0) <= 0;
}

double cpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

class TlsEndpointTest : public ::testing::Test {
  protected:
    mg_context* context = nullptr;
    int port = 0;

    void SetUp() override {
        setHandshakeDeadline(1000);
        context = startServer("127.0.0.1:0s", loadTlsIdentity(), {nullptr, nullptr});
        ASSERT_NE(context, nullptr);
        port = listeningPort(context);
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        if (context != nullptr)
            mg_stop(context);
        setHandshakeDeadline(defaultHandshakeDeadlineMilliseconds);
    }
};

TEST_F(TlsEndpointTest, ClientsThatNeverStartTlsAreDroppedAtTheDeadlineAndLockNobodyOut) {
    // As many silent connections as the server has worker threads.
    std::vector<int> silent;
    for (int i = 0; i < 50; ++i) {
        int fd = connectedSocket(port);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    double cpuBefore = cpuSeconds();
    auto start = std::chrono::steady_clock::now();

    TestTlsClient page;
    EXPECT_EQ(page.handshake(port, 5000), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(4));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int kept = 0;
    for (int fd : silent) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        kept += endedByPeer(fd, static_cast<int>(std::max<long>(left.count(), 0))) ? 0 : 1;
    }
    EXPECT_EQ(kept, 0) << "silent connections were kept";
    // Waiting for a silent client must not cost a busy worker thread each.
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.5);
    for (int fd : silent)
        close(fd);
}

// Runs the probe as the given user; its exit status, or -1 when the user
// cannot be taken on.
int probeAs(const std::string& probe, int port, const passwd* user) {
    std::string portText = std::to_string(port);
    pid_t child = fork();
    if (child == 0) {
        if (user != nullptr && (setgroups(0, nullptr) != 0 ||
                                setresgid(user->pw_gid, user->pw_gid, user->pw_gid) != 0 ||
                                setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0))
            _exit(120);
        execl(probe.c_str(), probe.c_str(), portText.c_str(), static_cast<char*>(nullptr));
        _exit(121);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    int code = WEXITSTATUS(status);
    return code == 120 ? -1 : code;
}

TEST_F(TlsEndpointTest, OtherUsersAreRefusedBeforeTheHandshake) {
    const passwd* other = getpwnam("nobody");
    if (geteuid() != 0 || other == nullptr)
        GTEST_SKIP() << "runs a client as the user nobody, which needs root and that user";
    // The probe must be reachable by that user: a copy in a directory of its own.
    auto dir = std::filesystem::temp_directory_path() / ("tls-probe-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto probe = dir / "tls_probe";
    std::filesystem::copy_file(LAUNCHER_TEST_TLS_PROBE, probe,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(dir.c_str(), 0755);
    chmod(probe.c_str(), 0755);

    EXPECT_EQ(probeAs(probe, port, nullptr), 0) << "the launcher's own user is served";
    int refused = probeAs(probe, port, other);
    std::filesystem::remove_all(dir);
    if (refused == -1)
        GTEST_SKIP() << "could not switch to the user nobody";
    EXPECT_EQ(refused, 1) << "another user's client got further than the TCP connection";
}

TEST(PeerOwner, OnlyAConnectionFromThisUserPasses) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int client = connectedSocket(ntohs(address.sin_port));
    ASSERT_GE(client, 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    EXPECT_TRUE(platform::peerIsSameUser(accepted));
    EXPECT_TRUE(platform::peerIsSameUser(client));  // either end works
    close(client);
    close(accepted);

    // A dual-stack client reaches the IPv4 endpoint through a mapped address.
    int mapped = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 mappedAddress{};
    mappedAddress.sin6_family = AF_INET6;
    mappedAddress.sin6_port = address.sin_port;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mappedAddress.sin6_addr);
    if (mapped >= 0 &&
        connect(mapped, reinterpret_cast<sockaddr*>(&mappedAddress), sizeof mappedAddress) == 0) {
        accepted = accept(listener, nullptr, nullptr);
        EXPECT_TRUE(platform::peerIsSameUser(accepted));
        close(accepted);
    }
    if (mapped >= 0)
        close(mapped);

    // Over IPv6 loopback, where the machine has it.
    if (platform::ipv6LoopbackAvailable()) {
        int listener6 = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_addr = in6addr_loopback;
        socklen_t length6 = sizeof address6;
        ASSERT_EQ(bind(listener6, reinterpret_cast<sockaddr*>(&address6), sizeof address6), 0);
        ASSERT_EQ(listen(listener6, 1), 0);
        ASSERT_EQ(getsockname(listener6, reinterpret_cast<sockaddr*>(&address6), &length6), 0);
        int client6 = socket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client6, reinterpret_cast<sockaddr*>(&address6), sizeof address6), 0);
        int accepted6 = accept(listener6, nullptr, nullptr);
        ASSERT_GE(accepted6, 0);
        EXPECT_TRUE(platform::peerIsSameUser(accepted6));
        close(client6);
        close(accepted6);
        close(listener6);
    }

    EXPECT_FALSE(platform::peerIsSameUser(listener)) << "no peer at all";
    EXPECT_FALSE(platform::peerIsSameUser(-1));
    close(listener);
}

}  // namespace
