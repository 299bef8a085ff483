/*
 * Tests the frame reader's C interface with WebSocket client frames. frame() builds masked frames
 * with controllable header bits and lengths. readAll feeds them in pieces of many sizes and
 * records each event as a string, and a table of cases checks that each result is the same however
 * the bytes are split. The remaining tests drive the reader with explicit nanosecond timestamps to
 * check the per-message time limit and its growth with received bytes. They also check that the
 * held buffer tracks bytes received rather than the announced length.
 */
#include "endpoint/frame_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Opcodes as the WebSocket framing numbers them.
constexpr int kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
// Largest message, in bytes, the reader under test accepts unless a test passes another limit.
constexpr uint64_t kLimit = 1000;
// Timestamps and patience are in nanoseconds.
constexpr uint64_t kSecond = 1000000000u;

// The defaults give a final, unreserved, masked frame.
struct Header {
    bool fin = true;
    int rsv = 0;
    bool masked = true;
    // Put in the header instead of the payload's own length; the 64-bit form
    // is used when it is set.
    uint64_t announced = UINT64_MAX;
};

// A client frame; its mask is fixed, so a case reads the same every run.
Bytes frame(int opcode, const std::string& payload, Header h = {}) {
    // FIN is 0x80, rsv << 4 fills the three RSV bits, and the opcode takes the low four bits: a
    // final text frame starts 0x81, and rsv = 4 sets 0x40.
    Bytes out{static_cast<unsigned char>((h.fin ? 0x80 : 0) | h.rsv << 4 | opcode)};
    uint64_t length = h.announced != UINT64_MAX ? h.announced : payload.size();
    unsigned char maskBit = h.masked ? 0x80 : 0;
    // An unannounced length picks the shortest form. A 300-byte payload gives mask|126, 0x01,
    // 0x2C. An announced length always takes the eight-byte form, and the payload written is still
    // the real one, so the frame may hold fewer bytes than it claims.
    if (h.announced == UINT64_MAX && length < 126) {
        out.push_back(static_cast<unsigned char>(maskBit | length));
    } else if (h.announced == UINT64_MAX && length <= 0xFFFF) {
        out.push_back(maskBit | 126);
        out.push_back(static_cast<unsigned char>(length >> 8));
        out.push_back(static_cast<unsigned char>(length));
    } else {
        out.push_back(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<unsigned char>(length >> shift));
    }
    const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (h.masked)
        out.insert(out.end(), mask, mask + 4);
    for (std::size_t i = 0; i < payload.size(); i++)
        out.push_back(static_cast<unsigned char>(payload[i]) ^ (h.masked ? mask[i & 3] : 0));
    return out;
}

Bytes join(std::initializer_list<Bytes> frames) {
    Bytes out;
    for (const auto& f : frames)
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

// Big-endian code, then the reason: 1000 gives 0x03, 0xE8.
std::string closeWith(unsigned code, const std::string& reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

using ReaderPtr = std::unique_ptr<LauncherFrameReader, decltype(&launcherFrameReaderFree)>;

ReaderPtr newReader(uint64_t limit = kLimit) {
    // The 30 s passed here is the per-message time that AMessageMustArriveInItsTime measures.
    return {launcherFrameReaderNew(limit, 1, 30 * kSecond), launcherFrameReaderFree};
}

// Feeds bytes in pieces of `piece` (0: all at once) and writes down every
// event: "text:...", "binary:...", "ping:...", "close:...", or "fail 1002".
// A failure or Close ends it, as it ends the connection.
std::vector<std::string> readAll(Bytes bytes, std::size_t piece, uint64_t limit = kLimit) {
    auto reader = newReader(limit);
    std::vector<std::string> events;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The last piece may be shorter: with 20 bytes, piece 7 and at = 14, end is 20.
        std::size_t end = piece == 0 ? bytes.size() : std::min(bytes.size(), at + piece);
        while (at < end) {
            LauncherFrameEvent e;
            // Every feed is at time 0, so no case can time out.
            std::size_t used =
                launcherFrameReaderFeed(reader.get(), bytes.data() + at, end - at, 0, &e);
            EXPECT_LE(used, end - at);
            at += used;
            // The inner loop repeats because a feed may stop at an event with bytes of the piece
            // left. NEED_MORE, though, must have taken everything it was given.
            if (e.kind == LAUNCHER_FRAME_NEED_MORE) {
                EXPECT_EQ(at, end) << "stopped short without an event";
                break;
            }
            if (e.kind == LAUNCHER_FRAME_FAIL) {
                events.push_back("fail " + std::to_string(e.closeCode));
                return events;
            }
            // Indexed by opcode; entries for opcodes that are never reported stay empty.
            static const char* names[] = {"", "text", "binary", "",     "",    "",
                                          "", "",     "close",  "ping", "pong"};
            // No delivered message may exceed the limit.
            EXPECT_LE(e.length, limit);
            events.push_back(std::string(names[e.opcode]) + ":" +
                             std::string(reinterpret_cast<const char*>(e.data), e.length));
            // Nothing after a Close is read: in the case with a trailing text frame, that frame is
            // never reported.
            if (e.opcode == kClose)
                return events;
        }
    }
    return events;
}

struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> events;
};

std::vector<Case> cases() {
    // big is exactly the limit and pings is 125 bytes, the largest ping the cases accept.
    std::string big(kLimit, 'x');
    std::string pings(125, 'p');
    // Some worked numbers. The limit cases split big as 990 + 10 bytes, and one more byte gives
    // 1001 and fails 1009. In the wrapping case, 100 gathered bytes plus UINT64_MAX - 99 is 2^64,
    // which wraps to 0. 2^32 + 5 would read as 5 if cut to 32 bits, so its expected 1009 shows it
    // is not. A length with the top bit set fails 1002, while 2^63 - 1 is merely too large.
    return {
        {"one text frame", frame(kText, "hello"), {"text:hello"}},
        {"an empty text frame", frame(kText, ""), {"text:"}},
        {"two fragments",
         join({frame(kText, "hel", {.fin = false}), frame(kCont, "lo")}),
         {"text:hello"}},
        {"empty first and last fragments",
         join({frame(kText, "", {.fin = false}), frame(kCont, "ab", {.fin = false}),
               frame(kCont, "")}),
         {"text:ab"}},
        {"a ping between fragments comes first",
         join({frame(kText, "a", {.fin = false}), frame(kPing, "x"), frame(kCont, "b")}),
         {"ping:x", "text:ab"}},
        {"a binary message",
         join({frame(kBinary, "\x01", {.fin = false}), frame(kCont, "\xff")}),
         {"binary:\x01\xff"}},
        {"messages back to back",
         join({frame(kText, "one"), frame(kPong, "p"), frame(kText, "two")}),
         {"text:one", "pong:p", "text:two"}},
        {"a 125-byte ping", frame(kPing, pings), {"ping:" + pings}},
        {"a 16-bit length", frame(kText, std::string(300, 'y')), {"text:" + std::string(300, 'y')}},
        {"a message exactly at the limit", frame(kText, big), {"text:" + big}},
        {"fragments exactly at the limit",
         join({frame(kText, big.substr(10), {.fin = false}), frame(kCont, big.substr(0, 10))}),
         {"text:" + big}},
        {"a character split between fragments",
         join({frame(kText, "\xf4\x8f", {.fin = false}), frame(kCont, "\xbf\xbf")}),
         {"text:\xf4\x8f\xbf\xbf"}},
        {"a Close with a code and a reason",
         join({frame(kClose, closeWith(1000, "bye")), frame(kText, "after")}),
         {"close:" + closeWith(1000, "bye")}},
        {"a Close with no payload", frame(kClose, ""), {"close:"}},
        {"a Close with a private code",
         frame(kClose, closeWith(4999)),
         {"close:" + closeWith(4999)}},

        // Lengths: the sum of the gathered bytes and a frame's length is never
        // formed where it could wrap.
        {"a continuation whose 64-bit length wraps the sum",
         join({frame(kText, std::string(100, 'a'), {.fin = false}),
               frame(kCont, "", {.announced = UINT64_MAX - 99})}),
         {"fail 1002"}},
        {"a 64-bit length with its top bit set",
         frame(kText, "", {.announced = 1ull << 63}),
         {"fail 1002"}},
        {"the largest 64-bit length",
         frame(kText, "", {.announced = (1ull << 63) - 1}),
         {"fail 1009"}},
        {"a 64-bit length of 2^32 + 5",
         frame(kText, "", {.announced = (1ull << 32) + 5}),
         {"fail 1009"}},
        {"one byte over the limit", frame(kText, big + "x"), {"fail 1009"}},
        {"a continuation one byte past the limit",
         join({frame(kText, big.substr(10), {.fin = false}), frame(kCont, big.substr(0, 11))}),
         {"fail 1009"}},
        {"a 16-bit length over the limit",
         frame(kBinary, "", {.announced = 0xFFFF}),
         {"fail 1009"}},

        {"RSV bits", frame(kText, "a", {.rsv = 4}), {"fail 1002"}},
        {"RSV on a ping", frame(kPing, "a", {.rsv = 7}), {"fail 1002"}},
        {"an unmasked frame", frame(kText, "a", {.masked = false}), {"fail 1002"}},
        {"a reserved data opcode", frame(3, "a"), {"fail 1002"}},
        {"a reserved control opcode", frame(0xB, ""), {"fail 1002"}},
        {"a fragmented ping",
         join({frame(kPing, "a", {.fin = false}), frame(kCont, "b")}),
         {"fail 1002"}},
        {"a 126-byte ping", frame(kPing, pings + "p"), {"fail 1002"}},
        {"a continuation with nothing to continue", frame(kCont, "a"), {"fail 1002"}},
        {"a new message inside an unfinished one",
         join({frame(kText, "a", {.fin = false}), frame(kText, "b")}),
         {"fail 1002"}},
        {"a one-byte Close", frame(kClose, "\x03"), {"fail 1002"}},
        {"a Close with a reserved code", frame(kClose, closeWith(1005)), {"fail 1002"}},
        {"a Close with code 2999", frame(kClose, closeWith(2999)), {"fail 1002"}},
        {"a Close reason that is not UTF-8",
         frame(kClose, closeWith(1000, "\xce\xba\xe1\xbd")),
         {"fail 1007"}},

        {"a lone continuation byte", frame(kText, "\x80"), {"fail 1007"}},
        {"an overlong form", frame(kText, "\xc0\xaf"), {"fail 1007"}},
        {"a surrogate", frame(kText, "\xed\xa0\x80"), {"fail 1007"}},
        {"above U+10FFFF", frame(kText, "\xf4\x90\x80\x80"), {"fail 1007"}},
        {"a message ending inside a character", frame(kText, "{\xe2\x82"), {"fail 1007"}},
        {"bad text in the middle fragment",
         join({frame(kText, "a", {.fin = false}), frame(kCont, "\xff", {.fin = false}),
               frame(kCont, "b")}),
         {"fail 1007"}},
        {"binary is not checked as text", frame(kBinary, "\xff"), {"binary:\xff"}},
    };
}

TEST(FrameReader, EveryCaseGivesItsEventsHoweverTheBytesArrive) {
    for (const auto& c : cases()) {
        // Pieces of 1 split every header field and every multibyte character; the larger sizes cut
        // at other offsets.
        for (std::size_t piece : {0, 1, 2, 3, 7, 13, 64}) {
            EXPECT_EQ(readAll(c.bytes, piece), c.events) << c.name << ", in pieces of " << piece;
        }
    }
}

// The first bad byte fails the message, before the rest of it arrives.
TEST(FrameReader, BadTextFailsBeforeTheFrameEnds) {
    auto reader = newReader();
    // The payload is 508 bytes, so the header takes the 16-bit form and, with the mask, is 8 bytes
    // long.
    Bytes f = frame(kText, "{\"a\": \"\xff" + std::string(500, 'x'));
    LauncherFrameEvent e;
    // These 20 bytes hold 12 payload bytes, with 0xFF at payload offset 7, so the failure comes
    // while about 496 payload bytes are still unsent.
    launcherFrameReaderFeed(reader.get(), f.data(), 20, 0, &e);
    EXPECT_EQ(e.kind, LAUNCHER_FRAME_FAIL);
    EXPECT_EQ(e.closeCode, 1007);
    // A failed reader takes nothing more.
    EXPECT_EQ(launcherFrameReaderFeed(reader.get(), f.data() + 20, 10, 0, &e), 0u);
}

// A message has a time of its own, however slowly its bytes keep coming;
// between messages a connection may wait for ever.
TEST(FrameReader, AMessageMustArriveInItsTime) {
    auto reader = newReader();
    LauncherFrameEvent e;
    // An idle reader has no deadline, and neither has one between messages, even 1000 s later.
    EXPECT_EQ(launcherFrameReaderPatienceNs(reader.get(), 0), UINT64_MAX);
    Bytes whole = frame(kText, "done");
    launcherFrameReaderFeed(reader.get(), whole.data(), whole.size(), 5 * kSecond, &e);
    EXPECT_EQ(e.kind, LAUNCHER_FRAME_MESSAGE);
    EXPECT_EQ(launcherFrameReaderPatienceNs(reader.get(), 1000 * kSecond), UINT64_MAX);

    // A trickle: a byte every second, starting at 100 s.
    Bytes f = frame(kText, std::string(100, 'x'));
    uint64_t now = 100 * kSecond;
    std::size_t at = 0;
    // at and now advance together, so after the loop now is the time of the feed that was refused.
    // That feed returns 0 and leaves e as a failure.
    for (; at < f.size(); at++, now += kSecond) {
        if (launcherFrameReaderFeed(reader.get(), f.data() + at, 1, now, &e) == 0)
            break;
        ASSERT_EQ(e.kind, LAUNCHER_FRAME_NEED_MORE);
        // Each accepted byte must leave some time still to run.
        EXPECT_GT(launcherFrameReaderPatienceNs(reader.get(), now), 0u);
    }
    EXPECT_EQ(e.kind, LAUNCHER_FRAME_FAIL);
    EXPECT_EQ(e.closeCode, 1008);
    EXPECT_EQ(now, 131 * kSecond);  // 30 s, and a few ns for the 31 bytes

    // Silence half-way fails it too, with no byte fed.
    auto quiet = newReader();
    // Three bytes at time 0 start the message's clock.
    launcherFrameReaderFeed(quiet.get(), f.data(), 3, 0, &e);
    EXPECT_GT(launcherFrameReaderPatienceNs(quiet.get(), 10 * kSecond), 20 * kSecond);
    // At 10 s about 20 s remain, plus less than 1 ms earned by the three bytes.
    EXPECT_LT(launcherFrameReaderPatienceNs(quiet.get(), 10 * kSecond), 20 * kSecond + 1000000);
    EXPECT_EQ(launcherFrameReaderPatienceNs(quiet.get(), 31 * kSecond), 0u);
    // Feeding no bytes past the deadline still reports the timeout, so a caller can check it
    // without new data.
    launcherFrameReaderFeed(quiet.get(), f.data(), 0, 31 * kSecond, &e);
    EXPECT_EQ(e.closeCode, 1008);
}

// A large message gets more time as its bytes arrive: about a second a MiB.
TEST(FrameReader, ALargeMessageGetsTimeForWhatArrived) {
    auto reader = newReader(8 << 20);
    // The frame has a 14-byte header, the eight-byte length form plus a mask, so half carries
    // about 2 MiB of payload. That earns roughly 2 s beyond the base 30 s, hence patience between
    // 31 s and 33 s.
    Bytes f = frame(kBinary, std::string(4 << 20, 'z'));
    LauncherFrameEvent e;
    std::size_t half = f.size() / 2;
    launcherFrameReaderFeed(reader.get(), f.data(), half, 0, &e);
    uint64_t patience = launcherFrameReaderPatienceNs(reader.get(), 0);
    EXPECT_GT(patience, 31 * kSecond);
    EXPECT_LT(patience, 33 * kSecond);
    // The rest arrives at 31 s, past the base 30 s but within the extended deadline.
    launcherFrameReaderFeed(reader.get(), f.data() + half, f.size() - half, 31 * kSecond, &e);
    EXPECT_EQ(e.kind, LAUNCHER_FRAME_MESSAGE);
    EXPECT_EQ(e.length, 4u << 20);
}

// What a header announces is not allocated: the buffer grows with what came.
TEST(FrameReader, HoldsWhatArrivedNotWhatWasAnnounced) {
    auto reader = newReader(4 << 20);
    Bytes f = frame(kText, std::string(4 << 20, 'a'));
    LauncherFrameEvent e;
    launcherFrameReaderFeed(reader.get(), f.data(), 15, 0, &e);  // one payload byte
    // A 4 MiB length is announced, yet with one payload byte received little is held.
    EXPECT_LE(launcherFrameReaderHeldBytes(reader.get()), 4096u);
    launcherFrameReaderFeed(reader.get(), f.data() + 15, 100000, 0, &e);
    // After 100001 payload bytes, the buffer holds at least those and at most twice as many.
    EXPECT_GE(launcherFrameReaderHeldBytes(reader.get()), 100001u);
    EXPECT_LE(launcherFrameReaderHeldBytes(reader.get()), 2 * 100001u);
    launcherFrameReaderFeed(reader.get(), f.data() + 100015, f.size() - 100015, 0, &e);
    EXPECT_EQ(e.kind, LAUNCHER_FRAME_MESSAGE);
    EXPECT_EQ(e.length, 4u << 20);
    // A large buffer is let go once its message has been handed over.
    Bytes next = frame(kText, "x");
    launcherFrameReaderFeed(reader.get(), next.data(), next.size(), 0, &e);
    // Checked once the next message is delivered: by then the large buffer is gone, and the
    // one-byte message leaves nothing counted either.
    EXPECT_EQ(launcherFrameReaderHeldBytes(reader.get()), 0u);
}

}  // namespace
