#include "endpoint/websocket_server.h"

#include <civetweb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "endpoint/client_registry.h"
#include "endpoint/tls_identity.h"
#include "server_port.h"
#include "ws_test_client.h"

using namespace launcher;

namespace {

// What the endpoint handed to the callbacks, shared with the test thread.
struct Seen {
    std::mutex lock;
    std::vector<std::pair<ConnectionHandle, std::string>> messages;
    std::vector<ConnectionHandle> deliveries;
    std::function<void()> duringDelivery;
} seen;

void recordMessage(ConnectionHandle connection, const char* data, std::size_t length) {
    std::lock_guard guard(seen.lock);
    seen.messages.emplace_back(connection, std::string(data, length));
}

void recordDelivery(ConnectionHandle connection) {
    std::function<void()> hook;
    {
        std::lock_guard guard(seen.lock);
        seen.deliveries.push_back(connection);
        hook = seen.duringDelivery;
    }
    if (hook)
        hook();
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class WebSocketServerTest : public ::testing::Test {
  protected:
    mg_context* context = nullptr;
    int port = 0;

    void SetUp() override {
        {
            std::lock_guard guard(seen.lock);
            seen.messages.clear();
            seen.deliveries.clear();
            seen.duringDelivery = nullptr;
        }
        // A plain (non-TLS) port: the frame handling is the same and the test
        // client needs no TLS stack.
        context = startServer("127.0.0.1:0", loadTlsIdentity(), {recordDelivery, recordMessage});
        ASSERT_NE(context, nullptr);
        port = listeningPort(context);
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        if (context != nullptr)
            mg_stop(context);
        EXPECT_TRUE(clientSnapshot().empty());
    }

    std::vector<ClientRecord> registry() { return clientSnapshot(); }

    bool readyCount(std::size_t n) {
        return eventually([&] {
            auto records = registry();
            return records.size() == n &&
                   std::all_of(records.begin(), records.end(),
                               [](const ClientRecord& r) { return r.state == ClientState::Ready; });
        });
    }

    std::vector<std::string> messages() {
        std::lock_guard guard(seen.lock);
        std::vector<std::string> texts;
        for (auto& m : seen.messages)
            texts.push_back(m.second);
        return texts;
    }

    ConnectionHandle handleOfMessage(const std::string& text) {
        std::lock_guard guard(seen.lock);
        for (auto& m : seen.messages)
            if (m.second == text)
                return m.first;
        return nullptr;
    }
};

TEST_F(WebSocketServerTest, TextMessagesArriveWholeWithTheirExactBytesBinaryIsIgnored) {
    TestWsClient client;
    ASSERT_TRUE(client.connectTo(port, "/a/b"));
    ASSERT_TRUE(readyCount(1));
    ASSERT_TRUE(client.sendText(std::string("a\0b", 3)));
    ASSERT_TRUE(client.sendFrame(2, true, "binary"));
    ASSERT_TRUE(client.sendFrame(1, false, "first"));   // a fragmented message
    ASSERT_TRUE(client.sendFrame(0, false, "second"));  // is handed on whole
    ASSERT_TRUE(client.sendFrame(0, true, "third"));
    ASSERT_TRUE(client.sendText(""));
    ASSERT_TRUE(client.sendText("last"));
    ASSERT_TRUE(eventually([&] { return messages().size() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(messages(),
              (std::vector<std::string>{std::string("a\0b", 3), "firstsecondthird", "", "last"}));
    EXPECT_EQ(registry().size(), 1u);
}

TEST_F(WebSocketServerTest, ACloseFrameIsAnsweredAndTheRecordGoes) {
    TestWsClient client;
    ASSERT_TRUE(client.connectTo(port));
    ASSERT_TRUE(readyCount(1));
    ASSERT_TRUE(client.sendFrame(8, true, std::string("\x03\xe8", 2)));
    auto reply = client.readFrame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first, 8);
    EXPECT_EQ(reply->second, std::string("\x03\xe8", 2));
    EXPECT_TRUE(eventually([&] { return registry().empty(); }));
}

// Address space of this process in KiB, as the kernel counts it.
long virtualMemoryKiB() {
    std::ifstream status("/proc/self/status");
    std::string field;
    long kib = 0;
    while (status >> field)
        if (field == "VmSize:" && status >> kib)
            return kib;
    return 0;
}

TEST_F(WebSocketServerTest, AMessageOverTheLimitIsRefusedWith1009BeforeItIsAllocated) {
    constexpr std::uint64_t limit = LAUNCHER_TEST_MAX_MESSAGE_SIZE;
    const std::string atLimit(limit, 'a');
    const std::string oneMiB(1 << 20, 'b');
    const std::string part(limit / 2 + 1, 'c');
    struct Case {
        const char* what;
        std::function<bool(TestWsClient&)> send;
        bool refused;
    } cases[] = {
        {"1 MiB", [&](TestWsClient& c) { return c.sendText(oneMiB); }, false},
        {"exactly the limit", [&](TestWsClient& c) { return c.sendText(atLimit); }, false},
        {"one byte over, header only",
         [&](TestWsClient& c) { return c.sendFrameHeader(1, true, limit + 1); }, true},
        {"2 GiB announced", [&](TestWsClient& c) { return c.sendFrameHeader(1, true, 0x7FFF0000); },
         true},
        {"a binary frame over it",
         [&](TestWsClient& c) { return c.sendFrameHeader(2, true, limit + 1); }, true},
        {"two fragments over it",
         [&](TestWsClient& c) {
             return c.sendFrame(1, false, part) && c.sendFrame(9, true, "ping") &&
                    c.sendFrameHeader(0, true, part.size());
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard guard(seen.lock);
            seen.messages.clear();
        }
        TestWsClient client;
        ASSERT_TRUE(client.connectTo(port));
        ASSERT_TRUE(readyCount(1));
        long before = virtualMemoryKiB();
        ASSERT_TRUE(c.send(client));
        if (c.refused) {
            auto reply = client.readFrame();
            if (reply.has_value() && reply->first == 10)  // the answer to the ping
                reply = client.readFrame();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->first, 8);
            EXPECT_EQ(reply->second, std::string("\x03\xf1", 2));  // 1009
            EXPECT_TRUE(client.closedByPeer());
            EXPECT_TRUE(eventually([&] { return registry().empty(); }));
            EXPECT_LT(virtualMemoryKiB() - before, 64 * 1024)
                << "the announced length was reserved";
            EXPECT_LE(messages().size(), 1u);  // at most the first fragment
        } else {
            ASSERT_TRUE(client.sendText("after"));
            ASSERT_TRUE(eventually([&] { return messages().size() == 2; }));
            EXPECT_EQ(messages()[0].size(), c.what == std::string("1 MiB") ? oneMiB.size() : limit);
            client.sendFrame(8, true, "");
            client.closeSocket();
            ASSERT_TRUE(eventually([&] { return registry().empty(); }));
        }
    }
}

TEST_F(WebSocketServerTest, DeliversToReadyClientsInConnectOrder) {
    TestWsClient first, second;
    ASSERT_TRUE(first.connectTo(port));
    ASSERT_TRUE(readyCount(1));
    ASSERT_TRUE(second.connectTo(port));
    ASSERT_TRUE(readyCount(2));
    ASSERT_TRUE(first.sendText("first"));
    ASSERT_TRUE(second.sendText("second"));
    ASSERT_TRUE(eventually([&] { return messages().size() == 2; }));

    deliveryTick({recordDelivery, recordMessage});
    std::vector<ConnectionHandle> expected{handleOfMessage("first"), handleOfMessage("second")};
    std::lock_guard guard(seen.lock);
    EXPECT_EQ(seen.deliveries, expected);
}

TEST_F(WebSocketServerTest, AClientClosingWhileBusyIsRemovedOnlyAfterItsDelivery) {
    TestWsClient client;
    ASSERT_TRUE(client.connectTo(port));
    ASSERT_TRUE(readyCount(1));

    std::mutex gate;
    std::condition_variable changed;
    bool entered = false, release = false;
    seen.duringDelivery = [&] {
        std::unique_lock hold(gate);
        entered = true;
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
    };
    std::thread tick([&] { deliveryTick({recordDelivery, recordMessage}); });
    {
        std::unique_lock hold(gate);
        changed.wait(hold, [&] { return entered; });
    }
    client.sendFrame(8, true, "");
    client.closeSocket();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto during = registry();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].state, ClientState::Busy);
    {
        std::lock_guard hold(gate);
        release = true;
        changed.notify_all();
    }
    tick.join();
    EXPECT_TRUE(eventually([&] { return registry().empty(); }));
}

TEST(ClientRegistry, ANewConnectionWithAStaleHandleReplacesItsRecord) {
    auto* handle = reinterpret_cast<ConnectionHandle>(0x1000);
    auto* other = reinterpret_cast<ConnectionHandle>(0x2000);
    ASSERT_TRUE(addClient(handle));  // its handshake failed: no close will come
    ASSERT_TRUE(addClient(other));
    ASSERT_TRUE(markClientReady(other));
    ASSERT_TRUE(addClient(handle));
    auto records = clientSnapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].connection, other);
    EXPECT_EQ(records[0].state, ClientState::Ready);
    EXPECT_EQ(records[1].connection, handle);
    EXPECT_EQ(records[1].state, ClientState::Connecting);
    removeClient(handle);
    removeClient(other);
    EXPECT_TRUE(clientSnapshot().empty());
}

}  // namespace
