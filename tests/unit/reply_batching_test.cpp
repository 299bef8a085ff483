// Replies to requests that arrived together leave together, in one TLS
// record; a reply never waits for input the page has not finished sending.
#include <civetweb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint/delivery.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "server_port.h"
#include "tls_test_client.h"
#include "ws_test_client.h"

using namespace launcher;

namespace {

// Answers every text with the same text.
void echoBack(ConnectionHandle connection, const char* data, std::size_t length) {
    sendText(connection, std::string(data, length).c_str());
}

std::string maskedFrame(int opcode, const std::string& payload) {
    std::string body = payload;
    TestWsClient::maskPayload(body);
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(0x80 | payload.size());  // payloads under 126 bytes
    frame.append(TestWsClient::maskKey());
    return frame + body;
}

std::string maskedTextFrame(const std::string& payload) {
    return maskedFrame(0x1, payload);
}

class ReplyBatchingTest : public ::testing::Test {
  protected:
    mg_context* context = nullptr;
    TestTlsClient page;

    void SetUp() override {
        context = startServer("127.0.0.1:0s", loadTlsIdentity(), {nullptr, echoBack});
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(page.handshake(listeningPort(context), 5000), 0);
        ASSERT_TRUE(
            write("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n"));
        std::string response;
        while (response.find("\r\n\r\n") == std::string::npos) {
            std::string more = readRecord();
            ASSERT_FALSE(more.empty());
            response += more;
        }
        ASSERT_TRUE(response.starts_with("HTTP/1.1 101"));
        ASSERT_EQ(response.size(), response.find("\r\n\r\n") + 4);
    }

    void TearDown() override {
        if (context != nullptr)
            mg_stop(context);
    }

    // One TLS record for the whole text.
    bool write(const std::string& text) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        return mbedtls_ssl_write(&page.ssl, bytes, text.size()) == static_cast<int>(text.size());
    }

    // The content of one TLS record: a read never returns more than that.
    std::string readRecord() {
        unsigned char buffer[16384];
        int n = mbedtls_ssl_read(&page.ssl, buffer, sizeof buffer);
        return n > 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n))
                     : std::string();
    }

    static std::string serverFrame(const std::string& payload) {
        return std::string{static_cast<char>(0x81), static_cast<char>(payload.size())} + payload;
    }
};

TEST_F(ReplyBatchingTest, RequestsReadTogetherAreAnsweredInOneRecord) {
    std::string requests;
    std::string replies;
    for (int i = 0; i < 8; ++i) {
        std::string text = "request " + std::to_string(i);
        requests += maskedTextFrame(text);
        replies += serverFrame(text);
    }
    ASSERT_TRUE(write(requests));
    EXPECT_EQ(readRecord(), replies);
    // One at a time, each reply still comes at once.
    for (int i = 0; i < 3; ++i) {
        std::string text = "alone " + std::to_string(i);
        ASSERT_TRUE(write(maskedTextFrame(text)));
        EXPECT_EQ(readRecord(), serverFrame(text));
    }
}

TEST_F(ReplyBatchingTest, AReplyGoesOutBeforeThePongToAPingBehindIt) {
    ASSERT_TRUE(write(maskedTextFrame("first") + maskedFrame(0x9, "ping")));
    std::string received;
    std::string pong = std::string{static_cast<char>(0x8A), 4} + "ping";
    while (received.size() < serverFrame("first").size() + pong.size()) {
        std::string more = readRecord();
        ASSERT_FALSE(more.empty());
        received += more;
    }
    EXPECT_EQ(received, serverFrame("first") + pong);
}

TEST_F(ReplyBatchingTest, AReplyDoesNotWaitForAFrameThePageHasNotFinished) {
    std::string next = maskedTextFrame("second");
    ASSERT_TRUE(write(maskedTextFrame("first") + next.substr(0, 4)));
    // Read with the client's timeout: a held reply would never come.
    EXPECT_EQ(readRecord(), serverFrame("first"));
    ASSERT_TRUE(write(next.substr(4)));
    EXPECT_EQ(readRecord(), serverFrame("second"));
}

}  // namespace
