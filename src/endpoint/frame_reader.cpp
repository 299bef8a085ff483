#include "endpoint/frame_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr int kContinuation = 0x0;
constexpr int kText = 0x1;
constexpr int kBinary = 0x2;
constexpr int kClose = 0x8;
constexpr int kPong = 0xA;

constexpr int kProtocolError = 1002;
constexpr int kInvalidData = 1007;
constexpr int kPolicy = 1008;
constexpr int kTooBig = 1009;
constexpr int kInternal = 1011;

constexpr std::size_t kLongestHeader = 14;
constexpr std::size_t kLongestControl = 125;
constexpr uint64_t kLargestLimit = 0x7FFF0000u;
// A message may take a second longer for every MiB of it that has arrived.
constexpr uint64_t kNsPerByte = 1000000000u / (1u << 20);
// Buffers up to this size are kept for the connection's next message.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// Checks that bytes are well-formed UTF-8, resuming where the last call
// stopped, so that a text message is checked fragment by fragment and chunk
// by chunk as it arrives. state holds how many continuation bytes are still
// due (bits 0-7) and the range the next one must fall in (bits 8-15, 16-23):
// the ranges rule out overlong forms, surrogates and anything above U+10FFFF.
// 0 means between two characters. False at the first byte that cannot be part
// of well-formed text.
bool continueUtf8(uint32_t& state, const unsigned char* p, std::size_t n) {
    uint32_t need = state & 0xFFu;
    uint32_t lo = (state >> 8) & 0xFFu;
    uint32_t hi = (state >> 16) & 0xFFu;
    std::size_t i = 0;
    while (i < n) {
        unsigned b = p[i++];
        if (need > 0) {
            if (b < lo || b > hi)
                return false;
            need--;
            lo = 0x80;
            hi = 0xBF;
        } else if (b < 0x80) {
            // Messages are mostly ASCII: pass it eight bytes at a time.
            uint64_t word;
            while (n - i >= 8) {
                std::memcpy(&word, p + i, 8);
                if ((word & 0x8080808080808080ull) != 0)
                    break;
                i += 8;
            }
        } else if (b < 0xC2) {
            return false;  // a continuation byte, or an overlong two-byte form
        } else if (b < 0xE0) {
            need = 1;
            lo = 0x80;
            hi = 0xBF;
        } else if (b < 0xF0) {
            need = 2;
            lo = b == 0xE0 ? 0xA0 : 0x80;  // overlong
            hi = b == 0xED ? 0x9F : 0xBF;  // surrogates
        } else if (b < 0xF5) {
            need = 3;
            lo = b == 0xF0 ? 0x90 : 0x80;  // overlong
            hi = b == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
        } else {
            return false;
        }
    }
    state = need == 0 ? 0 : (need | lo << 8 | hi << 16);
    return true;
}

// The header's size, known from its first two bytes.
std::size_t headerSize(const unsigned char* h) {
    std::size_t size = 2 + ((h[1] & 0x80) != 0 ? 4 : 0);
    unsigned length = h[1] & 0x7F;
    return size + (length == 126 ? 2 : length == 127 ? 8 : 0);
}

struct FrameHeader {
    int opcode;
    bool final;
    bool masked;
    unsigned char mask[4];
    uint64_t length;
};

// Decodes a whole header; returns the close code it calls for, or 0.
// messageLength is what has arrived of the unfinished data message, if there
// is one (inMessage). No extension is ever negotiated, so the RSV bits must be
// clear.
int decodeHeader(const unsigned char* h, bool inMessage, std::size_t messageLength,
                 uint64_t maxMessage, bool requireMask, FrameHeader& out) {
    out.opcode = h[0] & 0x0F;
    out.final = (h[0] & 0x80) != 0;
    out.masked = (h[1] & 0x80) != 0;
    unsigned length7 = h[1] & 0x7F;
    std::size_t at = 2;
    if (length7 < 126) {
        out.length = length7;
    } else if (length7 == 126) {
        out.length = uint64_t{h[2]} << 8 | h[3];
        at = 4;
    } else {
        // The most significant bit of a 64-bit length must be 0.
        if ((h[2] & 0x80) != 0)
            return kProtocolError;
        out.length = 0;
        for (std::size_t i = 2; i < 10; i++)
            out.length = out.length << 8 | h[i];
        at = 10;
    }
    if (out.masked)
        std::memcpy(out.mask, h + at, 4);
    else
        std::memset(out.mask, 0, 4);

    if ((h[0] & 0x70) != 0 || (requireMask && !out.masked))
        return kProtocolError;
    if ((out.opcode & 0x8) != 0) {
        // Close, ping, pong: never fragmented, and short enough for a pong to
        // echo them.
        if (out.opcode > kPong || !out.final || out.length > kLongestControl)
            return kProtocolError;
        return 0;
    }
    // reserved, or a continuation with nothing to continue, or a new message
    // inside an unfinished one
    if (out.opcode > kBinary || (out.opcode == kContinuation) != inMessage)
        return kProtocolError;
    // Refused before any of the payload is taken; control frames between the
    // fragments do not count towards it.
    uint64_t gathered = out.opcode == kContinuation ? messageLength : 0;
    if (out.length > maxMessage || gathered > maxMessage - out.length)
        return kTooBig;
    return 0;
}

// The close code a Close frame's payload calls for, or 0 when it is well
// formed: no payload, or a code a peer may send and a UTF-8 reason.
int closePayloadError(const unsigned char* p, std::size_t n) {
    if (n == 0)
        return 0;
    if (n == 1)
        return kProtocolError;
    unsigned code = unsigned{p[0]} << 8 | p[1];
    // 1004-1006 and 1015 are reserved, never sent; 3000-4999 are for
    // registered and private use.
    bool sendable =
        (code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006) ||
        (code >= 3000 && code <= 4999);
    if (!sendable)
        return kProtocolError;
    uint32_t utf8 = 0;
    if (!continueUtf8(utf8, p + 2, n - 2) || utf8 != 0)
        return kInvalidData;
    return 0;
}

// The mask repeats every four bytes of the payload; offset is where p starts
// in it.
void unmask(unsigned char* p, std::size_t n, const unsigned char* mask, uint64_t offset) {
    for (std::size_t i = 0; i < n; i++)
        p[i] ^= mask[(offset + i) & 3];
}

}  // namespace

struct LauncherFrameReader {
    uint64_t maxMessage;
    bool requireMask;
    uint64_t messageTimeNs;
    bool finished = false;  // failed, or closed: nothing more is taken

    // The header of the next frame, as far as it has arrived.
    unsigned char header[kLongestHeader];
    std::size_t headerHave = 0;

    // The frame whose payload is arriving.
    bool inFrame = false;
    FrameHeader frame{};
    uint64_t frameHave = 0;
    unsigned char control[kLongestControl];

    // The data message under way: its first frame came, its last has not.
    bool inMessage = false;
    int messageOpcode = 0;
    uint32_t utf8 = 0;
    unsigned char* message = nullptr;
    std::size_t messageLength = 0;
    std::size_t messageCapacity = 0;
    bool handedOver = false;  // the buffer went out with the last event

    // When the frame or message under way began, and how much of it came.
    bool timing = false;
    uint64_t startedNs = 0;
    uint64_t arrived = 0;
};

namespace {

using Reader = LauncherFrameReader;

void emit(LauncherFrameEvent* event, int kind, int opcode, const unsigned char* data,
          std::size_t length) {
    // An empty message has no buffer; its data still points somewhere.
    static const unsigned char nothing[1] = {0};
    *event = LauncherFrameEvent{kind, opcode, data != nullptr ? data : nothing, length, 0};
}

void fail(Reader* r, LauncherFrameEvent* event, int code) {
    r->finished = true;
    *event = LauncherFrameEvent{LAUNCHER_FRAME_FAIL, 0, nullptr, 0, code};
}

uint64_t deadlineOf(const Reader* r) {
    uint64_t allowance = r->messageTimeNs + r->arrived * kNsPerByte;
    uint64_t most = std::numeric_limits<uint64_t>::max();
    return r->startedNs > most - allowance ? most : r->startedNs + allowance;
}

// Room for n more bytes of the message. The buffer grows with what arrives:
// doubling, but never past what the headers so far announce.
bool reserve(Reader* r, std::size_t n) {
    std::size_t need = r->messageLength + n;  // both within maxMessage
    if (need <= r->messageCapacity)
        return true;
    uint64_t announced = r->messageLength + (r->frame.length - r->frameHave);
    uint64_t doubled = std::max<uint64_t>(uint64_t{r->messageCapacity} * 2, 256);
    auto capacity =
        static_cast<std::size_t>(std::max<uint64_t>(need, std::min(doubled, announced)));
    auto* grown = static_cast<unsigned char*>(std::realloc(r->message, capacity));
    if (grown == nullptr)
        return false;
    r->message = grown;
    r->messageCapacity = capacity;
    return true;
}

void releaseMessage(Reader* r) {
    r->handedOver = false;
    r->messageLength = 0;
    if (r->messageCapacity > kKeptCapacity) {
        std::free(r->message);
        r->message = nullptr;
        r->messageCapacity = 0;
    }
}

// A frame's last byte has been taken; payload is where its bytes are (the
// control buffer, the caller's bytes or the message buffer). Sets the event,
// if the frame makes one.
void finishFrame(Reader* r, const unsigned char* payload, LauncherFrameEvent* event) {
    r->inFrame = false;
    r->headerHave = 0;
    const FrameHeader& f = r->frame;
    auto length = static_cast<std::size_t>(f.length);
    if ((f.opcode & 0x8) != 0) {
        if (!r->inMessage)
            r->timing = false;
        if (f.opcode == kClose) {
            if (int code = closePayloadError(payload, length); code != 0)
                return fail(r, event, code);
            r->finished = true;
        }
        return emit(event, LAUNCHER_FRAME_CONTROL, f.opcode, payload, length);
    }
    if (!f.final)
        return;  // its message goes on
    r->timing = false;
    r->inMessage = false;
    if (r->messageOpcode == kText && r->utf8 != 0)
        return fail(r, event, kInvalidData);  // ends inside a character
    if (payload == r->message) {
        r->handedOver = true;
        return emit(event, LAUNCHER_FRAME_MESSAGE, r->messageOpcode, r->message, r->messageLength);
    }
    emit(event, LAUNCHER_FRAME_MESSAGE, r->messageOpcode, payload, length);
}

}  // namespace

extern "C" LauncherFrameReader* launcherFrameReaderNew(uint64_t maxMessage, int requireMask,
                                                       uint64_t messageTimeNs) {
    auto* reader = new (std::nothrow) LauncherFrameReader;
    if (reader == nullptr)
        return nullptr;
    reader->maxMessage = std::min(maxMessage, kLargestLimit);
    reader->requireMask = requireMask != 0;
    reader->messageTimeNs = messageTimeNs;
    return reader;
}

extern "C" void launcherFrameReaderFree(LauncherFrameReader* reader) {
    if (reader == nullptr)
        return;
    std::free(reader->message);
    delete reader;
}

extern "C" uint64_t launcherFrameReaderPatienceNs(const LauncherFrameReader* reader,
                                                  uint64_t nowNs) {
    if (!reader->timing)
        return std::numeric_limits<uint64_t>::max();
    uint64_t deadline = deadlineOf(reader);
    return deadline > nowNs ? deadline - nowNs : 0;
}

extern "C" std::size_t launcherFrameReaderHeldBytes(const LauncherFrameReader* reader) {
    return reader->messageCapacity;
}

extern "C" std::size_t launcherFrameReaderFeed(LauncherFrameReader* r, unsigned char* bytes,
                                               std::size_t count, uint64_t nowNs,
                                               LauncherFrameEvent* event) {
    emit(event, LAUNCHER_FRAME_NEED_MORE, 0, nullptr, 0);
    if (r->handedOver)
        releaseMessage(r);
    if (r->finished)
        return 0;
    if (r->timing && nowNs >= deadlineOf(r)) {
        fail(r, event, kPolicy);
        return 0;
    }
    std::size_t used = 0;
    while (used < count) {
        std::size_t left = count - used;
        if (!r->inFrame) {
            if (!r->timing) {
                r->timing = true;
                r->startedNs = nowNs;
                r->arrived = 0;
            }
            // The first two bytes tell the header's size.
            std::size_t want = r->headerHave < 2 ? 2 : headerSize(r->header);
            std::size_t take = std::min(want - r->headerHave, left);
            std::memcpy(r->header + r->headerHave, bytes + used, take);
            r->headerHave += take;
            used += take;
            r->arrived += take;
            if (r->headerHave < want)
                break;
            if (want == 2 && headerSize(r->header) > 2)
                continue;

            if (int code = decodeHeader(r->header, r->inMessage, r->messageLength, r->maxMessage,
                                        r->requireMask, r->frame);
                code != 0) {
                fail(r, event, code);
                return used;
            }
            const FrameHeader& f = r->frame;
            r->inFrame = true;
            r->frameHave = 0;
            bool control = (f.opcode & 0x8) != 0;
            if (!control && f.opcode != kContinuation) {
                r->inMessage = true;
                r->messageOpcode = f.opcode;
                r->utf8 = 0;
                r->messageLength = 0;
            }
            // A control frame, or a message of one frame, that has arrived
            // whole is read where it lies.
            left = count - used;
            bool whole = f.length <= left && (control || (f.final && f.opcode != kContinuation));
            if (whole) {
                auto length = static_cast<std::size_t>(f.length);
                unsigned char* payload = bytes + used;
                if (f.masked)
                    unmask(payload, length, f.mask, 0);
                used += length;
                r->arrived += length;
                if (!control && r->messageOpcode == kText &&
                    !continueUtf8(r->utf8, payload, length)) {
                    fail(r, event, kInvalidData);
                    return used;
                }
                finishFrame(r, payload, event);
                return used;
            }
            if (f.length == 0) {
                finishFrame(r, r->message, event);
                if (event->kind != LAUNCHER_FRAME_NEED_MORE)
                    return used;
            }
            continue;
        }

        const FrameHeader& f = r->frame;
        auto n = static_cast<std::size_t>(std::min<uint64_t>(left, f.length - r->frameHave));
        unsigned char* to;
        if ((f.opcode & 0x8) != 0) {
            to = r->control + r->frameHave;
        } else {
            if (!reserve(r, n)) {
                fail(r, event, kInternal);
                return used;
            }
            to = r->message + r->messageLength;
        }
        std::memcpy(to, bytes + used, n);
        if (f.masked)
            unmask(to, n, f.mask, r->frameHave);
        used += n;
        r->arrived += n;
        r->frameHave += n;
        if ((f.opcode & 0x8) == 0) {
            r->messageLength += n;
            if (r->messageOpcode == kText && !continueUtf8(r->utf8, to, n)) {
                fail(r, event, kInvalidData);
                return used;
            }
        }
        if (r->frameHave == f.length) {
            finishFrame(r, (f.opcode & 0x8) != 0 ? r->control : r->message, event);
            if (event->kind != LAUNCHER_FRAME_NEED_MORE)
                return used;
        }
    }
    return used;
}
