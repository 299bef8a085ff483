// A page that stops reading: the delivery tick goes on for everybody else,
// the page gets everything in order once it reads again, it is ended when it
// takes nothing for too long, and its Close is answered after the frame being
// written with nothing after it.
#include <civetweb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "endpoint/client_registry.h"
#include "endpoint/connection_writer.h"
#include "endpoint/delivery.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "module_test_support.h"
#include "protocol/message_routing.h"
#include "ws_test_client.h"

using namespace launcher;

namespace {

using std::chrono::milliseconds;

// What a page read until its connection ended (or nothing came for a while):
// the numbers of the module's texts, in arrival order, and the Close frames.
struct Received {
    std::vector<unsigned long> numbers;
    std::vector<std::string> closes;
    bool bytesAfterClose = false;
    bool brokenText = false;  // one not of the size asked for
};

// Reads until the connection ends, nothing comes for quietMs, or limitMs have
// passed; pauseMs after each text makes a slow reader.
Received readUntilEnd(TestWsClient& page, std::size_t textBytes, int quietMs = 3000,
                      int pauseMs = 0, int limitMs = 60000) {
    Received got;
    auto until = std::chrono::steady_clock::now() + milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until) {
        auto frame = page.readFrame(quietMs);
        if (!frame)
            break;
        if (frame->first == 8) {
            // Not a byte may follow a Close, not even part of a frame.
            got.closes.push_back(frame->second);
            got.bytesAfterClose = !page.closedByPeer(3000);
            break;
        }
        if (frame->first == 1) {
            got.brokenText |= frame->second.size() != textBytes;
            got.numbers.push_back(std::strtoul(frame->second.c_str(), nullptr, 10));
            std::this_thread::sleep_for(milliseconds(pauseMs));
        }
    }
    return got;
}

// 1, 2, 3, ... with nothing missing.
bool countsUp(const std::vector<unsigned long>& numbers) {
    for (std::size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] != i + 1)
            return false;
    return true;
}

class SlowPageTest : public ::testing::Test {
  protected:
    mg_context* context = nullptr;
    int port = 0;
    const ConnectionCallbacks callbacks = pageCallbacks();

    void SetUp() override {
        auto modules = useFreshModulesDirectory(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        installModuleAs(modules, testModule("flood"), "flood");
        ASSERT_EQ(loadInstalledModule("flood"), LoadError::None);
        context = startServer("127.0.0.1:0", loadTlsIdentity(), callbacks);
        ASSERT_NE(context, nullptr);
        mg_server_port ports[1];
        ASSERT_EQ(mg_get_server_ports(context, 1, ports), 1);
        port = ports[0].port;
    }

    void TearDown() override {
        mg_stop(context);
        setWriterStallLimit(defaultWriterStallMilliseconds);
    }

    std::size_t registrySize() { return clientSnapshot().size(); }

    // A page with a small receive buffer that asked for `frames` texts of
    // `bytes` a tick, and reads nothing more.
    void connectFloodedPage(TestWsClient& page, int frames = 16, int bytes = 64 * 1024) {
        page.receiveBufferBytes = 4096;
        ASSERT_TRUE(page.connectTo(port));
        for (int i = 0; i < 500 && registrySize() == 0; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_TRUE(page.sendText(R"({"target": "flood", "request": {"frames": )" +
                                  std::to_string(frames) + R"(, "bytes": )" +
                                  std::to_string(bytes) + "}}"));
        auto reply = page.readFrame();
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->second, "flooding");
    }

    // Runs delivery ticks `pause` apart on a thread of their own, as the main
    // thread does. Gives the longest tick, or nothing when they did not all
    // end within `limit` (then `unblock` runs first, so that they can end).
    std::optional<milliseconds> runTicks(int count, milliseconds pause, std::chrono::seconds limit,
                                         const std::function<void()>& unblock) {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::chrono::steady_clock::duration longest{};
        std::thread ticks([&] {
            for (int i = 0; i < count; ++i) {
                auto start = std::chrono::steady_clock::now();
                deliveryTick(callbacks);
                longest = std::max(longest, std::chrono::steady_clock::now() - start);
                std::this_thread::sleep_for(pause);
            }
            done.set_value();
        });
        bool inTime = finished.wait_for(limit) == std::future_status::ready;
        if (!inTime)
            unblock();
        ticks.join();
        if (!inTime)
            return std::nullopt;
        return std::chrono::duration_cast<milliseconds>(longest);
    }
};

TEST_F(SlowPageTest, TheTickNeverWaitsForItAndItGetsEverythingInOrderWhenItReadsAgain) {
    TestWsClient page;
    connectFloodedPage(page);
    // 30 ticks of 1 MiB: the socket buffers are full after a few of them.
    auto longest =
        runTicks(30, milliseconds(50), std::chrono::seconds(20), [&] { page.closeSocket(); });
    ASSERT_TRUE(longest.has_value()) << "a tick waited for the page";
    EXPECT_LT(*longest, milliseconds(500));

    Received got = readUntilEnd(page, 64 * 1024, 500);
    EXPECT_EQ(got.numbers.size(), 30u * 16u);
    EXPECT_TRUE(countsUp(got.numbers));
    EXPECT_FALSE(got.brokenText);
    EXPECT_EQ(registrySize(), 1u);
}

TEST_F(SlowPageTest, APageThatTakesNothingForTooLongIsEnded) {
    setWriterStallLimit(300);
    TestWsClient page;
    connectFloodedPage(page);
    auto longest =
        runTicks(30, milliseconds(50), std::chrono::seconds(20), [&] { page.closeSocket(); });
    ASSERT_TRUE(longest.has_value()) << "a tick waited for the page";
    for (int i = 0; i < 300 && registrySize() != 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(registrySize(), 0u) << "the page is still connected";

    // What it got before the end is whole and in order; the rest went with
    // the connection.
    Received got = readUntilEnd(page, 64 * 1024);
    EXPECT_TRUE(countsUp(got.numbers));
    EXPECT_FALSE(got.brokenText);
    EXPECT_LT(got.numbers.size(), 30u * 16u);
}

TEST_F(SlowPageTest, ItsCloseIsAnsweredAfterTheFrameBeingWrittenAndNothingFollows) {
    // More is handed over all the time than the page reads: its writer always
    // has a text on the way and more waiting.
    TestWsClient page;
    connectFloodedPage(page);
    std::atomic<bool> stop{false};
    std::thread ticks([&] {
        while (!stop) {
            deliveryTick(callbacks);
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(page.sendFrame(8, true, std::string("\x03\xe8", 2)));

    // The answer comes after what was already on the way, not after all
    // that waits, and nothing comes after it.
    Received got = readUntilEnd(page, 64 * 1024, 3000, 10, 5000);
    stop = true;
    ticks.join();
    EXPECT_EQ(got.closes, std::vector<std::string>{std::string("\x03\xe8", 2)});
    EXPECT_FALSE(got.bytesAfterClose);
    EXPECT_TRUE(countsUp(got.numbers));
    EXPECT_FALSE(got.brokenText);
    EXPECT_FALSE(got.numbers.empty());
}

}  // namespace
