// A page that connects again resumes its TLS session from the server's
// ticket; a ticket the server cannot take costs a full handshake, never the
// connection.
#include "endpoint/tls_session_tickets.h"

#include <civetweb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/diagnostic_log.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "server_port.h"
#include "tls_test_client.h"

using namespace launcher;

namespace {

struct Session {
    mbedtls_ssl_session value;
    Session() { mbedtls_ssl_session_init(&value); }
    ~Session() { mbedtls_ssl_session_free(&value); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// A deep copy, through the library's own serialisation.
void copySession(const Session& from, Session& to) {
    std::vector<unsigned char> bytes(4096);
    std::size_t length = 0;
    ASSERT_EQ(mbedtls_ssl_session_save(&from.value, bytes.data(), bytes.size(), &length), 0);
    ASSERT_EQ(mbedtls_ssl_session_load(&to.value, bytes.data(), length), 0);
    ASSERT_EQ(to.value.ticket_len, from.value.ticket_len);
}

class SessionTicketTest : public ::testing::Test {
  protected:
    mg_context* context = nullptr;
    int port = 0;
    std::filesystem::path logFile = std::filesystem::temp_directory_path() /
                                    ("ticket-log-" + std::to_string(getpid()) + ".txt");

    void start(std::uint32_t ticketLifetime) {
        setTicketLifetime(ticketLifetime);
        ASSERT_TRUE(openDiagnosticLog(logFile.c_str()));
        context = startServer("127.0.0.1:0s", loadTlsIdentity(), {nullptr, nullptr});
        ASSERT_NE(context, nullptr);
        port = listeningPort(context);
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        if (context != nullptr)
            mg_stop(context);
        closeDiagnosticLog();
        std::filesystem::remove(logFile);
        setTicketLifetime(defaultTicketLifetimeSeconds);
    }

    // A full handshake that leaves its session, ticket included, in `into`.
    void firstVisit(Session& into) {
        TestTlsClient page;
        ASSERT_EQ(page.handshake(port, 5000), 0);
        EXPECT_FALSE(page.resumed);
        ASSERT_EQ(page.saveSession(&into.value), 0);
        ASSERT_NE(into.value.ticket, nullptr) << "the server sent no ticket";
        ASSERT_GT(into.value.ticket_len, 0u);
    }

    // Whether the server resumed the offered session; the handshake itself
    // must succeed either way.
    bool visitAgain(const Session& offering) {
        TestTlsClient page;
        page.offer = &offering.value;
        EXPECT_EQ(page.handshake(port, 5000), 0);
        return page.resumed;
    }

    // Stops the server, so that every handshake has ended and been logged.
    int resumedLines() {
        mg_stop(context);
        context = nullptr;
        closeDiagnosticLog();
        std::ifstream in(logFile);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        int count = 0;
        for (std::size_t at = all.find("session resumed"); at != std::string::npos;
             at = all.find("session resumed", at + 1))
            ++count;
        return count;
    }
};

TEST_F(SessionTicketTest, AnOfferedSessionIsResumedAgainAndAgainAndLogged) {
    start(defaultTicketLifetimeSeconds);
    Session visit;
    firstVisit(visit);
    EXPECT_TRUE(visitAgain(visit));
    // The same ticket a second time: a second tab offers what the first got.
    EXPECT_TRUE(visitAgain(visit));
    EXPECT_EQ(resumedLines(), 2);
}

TEST_F(SessionTicketTest, TicketsTheServerCannotTakeGetAFullHandshake) {
    start(defaultTicketLifetimeSeconds);
    Session visit;
    firstVisit(visit);
    struct Forgery {
        const char* what;
        std::size_t at;  // byte flipped: in the key name, the nonce, the sealed state, the tag
    };
    const std::size_t length = visit.value.ticket_len;
    for (Forgery forgery : {Forgery{"key name", 0}, Forgery{"nonce", 6},
                            Forgery{"sealed session", length / 2}, Forgery{"tag", length - 1}}) {
        SCOPED_TRACE(forgery.what);
        Session forged;
        copySession(visit, forged);
        forged.value.ticket[forgery.at] ^= 0x01;
        EXPECT_FALSE(visitAgain(forged));
    }
    // The true ticket still works after the forgeries.
    EXPECT_TRUE(visitAgain(visit));
    EXPECT_EQ(resumedLines(), 1);
}

TEST_F(SessionTicketTest, AnExpiredTicketGetsAFullHandshake) {
    start(1);
    Session visit;
    firstVisit(visit);
    // Past the lifetime, and past the key's own turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(visitAgain(visit));
    EXPECT_EQ(resumedLines(), 0);
}

}  // namespace
