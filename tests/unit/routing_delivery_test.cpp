#include <civetweb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "endpoint/client_registry.h"
#include "endpoint/delivery.h"
#include "endpoint/install_subscribers.h"
#include "endpoint/outbound_queues.h"
#include "endpoint/outbound_test_hooks.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "module_test_support.h"
#include "protocol/message_routing.h"
#include "ws_test_client.h"

using namespace launcher;

struct TestModuleCalls {
    std::atomic<int> registerHandler, handleRequest, poll, freeString, freeStringArray;
};

namespace {

// The real routing and delivery behind a plain-TCP endpoint; the test drives
// the delivery tick itself.
class RoutingDeliveryTest : public ::testing::Test {
  protected:
    mg_context* context = nullptr;
    int port = 0;
    std::filesystem::path modules;
    const ConnectionCallbacks callbacks = pageCallbacks();

    void SetUp() override {
        modules = useFreshModulesDirectory(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        context = startServer("127.0.0.1:0", loadTlsIdentity(), callbacks);
        ASSERT_NE(context, nullptr);
        mg_server_port ports[1];
        ASSERT_EQ(mg_get_server_ports(context, 1, ports), 1);
        port = ports[0].port;
    }

    void TearDown() override { mg_stop(context); }

    void load(const std::string& file, const std::string& name) {
        installModuleAs(modules, file, name);
        ASSERT_EQ(loadInstalledModule(name), LoadError::None) << name;
    }

    // Connects and waits until the endpoint counts the client as Ready.
    ConnectionHandle connectClient(TestWsClient& client) {
        EXPECT_TRUE(client.connectTo(port));
        std::size_t before = registrySize();
        for (int i = 0; i < 500; ++i) {
            ConnectionHandle newest = nullptr;
            auto records = clientSnapshot();
            if (!records.empty() && records.back().state == ClientState::Ready &&
                records.size() >= before)
                newest = records.back().connection;
            if (newest != nullptr)
                return newest;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "client never became ready";
        return nullptr;
    }

    std::size_t registrySize() { return clientSnapshot().size(); }

    static std::string nextText(TestWsClient& client, int timeoutMs = 2000) {
        auto frame = client.readFrame(timeoutMs);
        if (!frame)
            return "<nothing>";
        return frame->first == 1 ? frame->second : "<opcode " + std::to_string(frame->first) + ">";
    }

    std::string roundTrip(TestWsClient& client, const std::string& envelope) {
        EXPECT_TRUE(client.sendText(envelope));
        return nextText(client);
    }
};

TEST_F(RoutingDeliveryTest, RequestsReachTheModuleInTheLaunchersOwnLayout) {
    load(exampleModule("echo"), "echo");
    load(testModule("full_table"), "7");
    TestWsClient client;
    connectClient(client);
    struct Case {
        const char* envelope;
        const char* reply;
    } cases[] = {
        {R"({"target": "echo", "request": {"b": 1, "a": "x"}})",
         "{\n\t\"a\" : \"x\",\n\t\"b\" : 1\n}"},
        {R"({"request": {"r": 0.1}, "target": "echo", "other": [1]})",
         "{\n\t\"r\" : 0.10000000000000001\n}"},
        {"{\"target\": \"echo\", \"request\": [\"\xC3\xA9\"]}", "[\n\t\"\\u00e9\"\n]"},
        {R"({"target": "echo"})", "null"},
        {R"({"target": "echo", "request": ""})", "\"\""},
        {R"({"target": 7, "request": 1})", "seen 1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(roundTrip(client, c.envelope), c.reply) << c.envelope;
    // The reply is handed back once written, on the worker thread, which may
    // come a moment after the page has it.
    for (int i = 0; i < 200 && callsOf("7")->freeString == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(callsOf("7")->freeString, 1);
}

TEST_F(RoutingDeliveryTest, BadOrUnroutableMessagesAreDroppedAndTheConnectionStays) {
    load(exampleModule("echo"), "echo");
    load(testModule("null_entries"), "nulls");
    TestWsClient client;
    connectClient(client);
    const char* dropped[] = {
        "",
        "not json",
        R"([{"target": "echo", "request": 1}])",
        R"({"target": "echo", "request": 1} trailing)",
        R"({"target": "echo", /* c */ "request": 1})",
        R"({"target": "echo", "target": "echo", "request": 1})",
        R"({"target": "missing", "request": 1})",
        R"({"target": "Echo", "request": 1})",
        R"({"target": ["echo"], "request": 1})",
        R"({"target": {"name": "echo"}, "request": 1})",
        R"({"target": "nulls", "request": 1})",
    };
    for (const char* text : dropped)
        ASSERT_TRUE(client.sendText(text));
    // Messages of one connection are handled in order: the first reply that
    // comes back must be the last request's.
    EXPECT_EQ(roundTrip(client, R"({"target": "echo", "request": "after"})"), "\"after\"");
}

TEST_F(RoutingDeliveryTest, AReplyWithoutFreeStringIsWrittenAndNeverFreed) {
    load(testModule("static_reply"), "static");
    TestWsClient client;
    connectClient(client);
    EXPECT_EQ(roundTrip(client, R"({"target": "static", "request": {}})"), "static reply");
    EXPECT_EQ(roundTrip(client, R"({"target": "static", "request": {}})"), "static reply");
    EXPECT_EQ(callsOf("static")->handleRequest, 2);
}

TEST_F(RoutingDeliveryTest, TextsOfEveryLengthArriveAsOneWholeFrame) {
    TestWsClient client;
    ConnectionHandle connection = connectClient(client);
    // Each length class of the frame header, and each side of the size that
    // is still built on the stack.
    for (std::size_t length : {0, 1, 125, 126, 2038, 2039, 65535, 65536, 200000}) {
        std::string text(length, 'x');
        for (std::size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        sendText(connection, text.c_str());
        auto frame = client.readFrame();
        ASSERT_TRUE(frame.has_value()) << length;
        EXPECT_EQ(frame->first, 1) << length;
        EXPECT_EQ(frame->second, text) << length;
    }
}

TEST_F(RoutingDeliveryTest, QueuedTextsGoFirstThenEachModulesPollInByteOrder) {
    load(testModule("full_table"), "a");
    load(testModule("full_table"), "B");
    load(testModule("static_reply"), "empty");  // polls an array without texts
    load(testModule("null_entries"), "nulls");  // has no poll at all
    TestWsClient client;
    ConnectionHandle connection = connectClient(client);
    enqueueForConnection(connection, "queued 1");
    enqueueForConnection(connection, "queued 2");

    deliveryTick(callbacks);
    std::vector<std::string> expected{"queued 1",   "queued 2",  "from B.so",
                                      "again B.so", "from a.so", "again a.so"};
    for (const std::string& text : expected)
        EXPECT_EQ(nextText(client), text);
    EXPECT_EQ(nextText(client, 200), "<nothing>");
    EXPECT_EQ(callsOf("empty")->freeStringArray, 1);
    EXPECT_EQ(callsOf("a")->freeStringArray, 1);

    // Nothing waits now: the next tick writes only the polls.
    deliveryTick(callbacks);
    EXPECT_EQ(nextText(client), "from B.so");
}

TEST_F(RoutingDeliveryTest, EverySubscriberGetsItsOwnCopyOfEachEventOnce) {
    TestWsClient first, second;
    ConnectionHandle a = connectClient(first);
    ConnectionHandle b = connectClient(second);
    subscribeToInstall("m", a);
    subscribeToInstall("m", b);
    subscribeToInstall("m", a);  // a second LOAD of the same page
    publishToSubscribers("m", "event 1");
    publishToSubscribers("other", "not for them");
    publishToSubscribers("m", "event 2");
    clearSubscribers("m");
    publishToSubscribers("m", "after the install ended");

    deliveryTick(callbacks);
    for (TestWsClient* client : {&first, &second}) {
        EXPECT_EQ(nextText(*client), "event 1");
        EXPECT_EQ(nextText(*client), "event 2");
        EXPECT_EQ(nextText(*client, 200), "<nothing>");
    }
}

// A page gets at most one progress event per module and tick, the newest;
// the last one before a completion is never replaced by a later install's.
TEST_F(RoutingDeliveryTest, ProgressEventsWaitingForATickAreReplacedByNewerOnes) {
    TestWsClient client;
    ConnectionHandle page = connectClient(client);
    subscribeToInstall("m", page);
    subscribeToInstall("other", page);
    publishProgressToSubscribers("m", "m 1");
    publishProgressToSubscribers("other", "other 1");
    publishProgressToSubscribers("m", "m 2");
    publishProgressToSubscribers("m", "m 3");
    publishToSubscribers("m", "m done");
    publishProgressToSubscribers("m", "m again 1");
    publishProgressToSubscribers("m", "m again 2");
    publishProgressToSubscribers("other", "other 2");

    deliveryTick(callbacks);
    for (const char* expected : {"m 3", "other 2", "m done", "m again 2"})
        EXPECT_EQ(nextText(client), expected);
    EXPECT_EQ(nextText(client, 200), "<nothing>");
}

TEST_F(RoutingDeliveryTest, AClosedConnectionLeavesNoSubscriptionOrQueueBehind) {
    TestWsClient client, other;
    ConnectionHandle gone = connectClient(client);
    ConnectionHandle stays = connectClient(other);
    subscribeToInstall("m", gone);
    subscribeToInstall("m", stays);
    publishToSubscribers("m", "waiting");
    client.sendFrame(8, true, "");
    client.closeSocket();
    for (int i = 0; i < 500 && registrySize() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(registrySize(), 1u);

    publishToSubscribers("m", "later");
    EXPECT_EQ(installSubscribersOf("m"), std::vector<ConnectionHandle>{stays});
    EXPECT_EQ(queuedTextCount(gone), std::nullopt);
    EXPECT_EQ(queuedTextCount(stays), std::optional<std::size_t>(2));
}

}  // namespace
