// Reading a page's WebSocket frames: bytes in, events out. Everything the
// protocol asks of a server about what it receives lives here, apart from the
// socket: frame headers, the reassembly of fragmented messages, UTF-8 text,
// Close payloads, the size limit and how long a message may take. The server
// library's read loop only reads the socket, feeds what it read and acts on
// the events (cmake/civetweb-patches/20-websocket-frames.patch).
//
// No length from the wire is trusted: every sum is checked against the limit
// before it is formed, and the message buffer grows with the bytes that have
// arrived, never to a length a header only announces.
//
// A reader belongs to one connection and is used by its one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum LauncherFrameEventKind {
    LAUNCHER_FRAME_NEED_MORE = 0,  // everything given has been taken
    LAUNCHER_FRAME_MESSAGE = 1,    // a whole text or binary message
    LAUNCHER_FRAME_CONTROL = 2,    // a ping, a pong or a well-formed Close
    LAUNCHER_FRAME_FAIL = 3,       // fail the connection with closeCode
};

struct LauncherFrameEvent {
    int kind;  // LauncherFrameEventKind
    // The opcode of the message (1 text, 2 binary) or of the control frame
    // (8 Close, 9 ping, 10 pong).
    int opcode;
    // The payload, unmasked; valid until the next call on the reader. It may
    // point into the bytes the caller fed.
    const unsigned char* data;
    size_t length;
    int closeCode;  // for LAUNCHER_FRAME_FAIL: 1002, 1007, 1008, 1009 or 1011
};

struct LauncherFrameReader;

// A reader for a connection that takes messages of at most maxMessage bytes
// (one frame, or the fragments of one message together; at most 0x7FFF0000).
// requireMask: the peer is a client, whose frames must be masked. A message,
// or a frame between messages, must arrive within messageTimeNs of its first
// byte, plus a second for every MiB that has arrived of it. Null when out of
// memory.
struct LauncherFrameReader* launcherFrameReaderNew(uint64_t maxMessage, int requireMask,
                                                   uint64_t messageTimeNs);

void launcherFrameReaderFree(struct LauncherFrameReader* reader);

// Takes bytes from the socket, received at nowNs (any monotonic clock), and
// stops at the first event. Returns how many bytes were taken; feed the rest
// after acting on the event. The reader may unmask the bytes in place. After
// LAUNCHER_FRAME_FAIL or a Close the reader takes nothing more.
size_t launcherFrameReaderFeed(struct LauncherFrameReader* reader, unsigned char* bytes,
                               size_t count, uint64_t nowNs, struct LauncherFrameEvent* event);

// How long more bytes may take from nowNs before the message under way is
// overdue; UINT64_MAX between messages, 0 when it is overdue already (the next
// feed, with no bytes or more, fails it with 1008).
uint64_t launcherFrameReaderPatienceNs(const struct LauncherFrameReader* reader, uint64_t nowNs);

// The bytes the reader holds for the message under way.
size_t launcherFrameReaderHeldBytes(const struct LauncherFrameReader* reader);

#ifdef __cplusplus
}
#endif
