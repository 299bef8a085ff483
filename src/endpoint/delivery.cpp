#include "endpoint/delivery.h"

#include <civetweb.h>

#include <cstring>
#include <string>

#include "endpoint/connection_writer.h"
#include "endpoint/outbound_queues.h"
#include "endpoint/text_frame.h"

namespace launcher {

namespace {

// One TLS record's worth: a fuller batch goes out at once.
constexpr std::size_t kHeldReplyBytes = 16000;

// A worker thread serves one connection at a time; what it holds is its own.
struct HeldReplies {
    ConnectionHandle connection = nullptr;
    std::string frames;
};
thread_local HeldReplies held;

void writeHeld() {
    if (held.frames.empty())
        return;
    bool whole = writeFrames(held.connection, held.frames);
    held.frames.clear();
    if (!whole) {
        // Part of a frame may be out, and nothing can follow it.
        mg_abort_connection(held.connection);
    }
}

}  // namespace

void beginReplies(ConnectionHandle connection) {
    if (held.connection != connection) {
        writeHeld();
        held.connection = connection;
    }
}

void flushReplies() {
    writeHeld();
}

void endReplies() {
    writeHeld();
    held.connection = nullptr;
}

void sendText(ConnectionHandle connection, const char* text) {
    if (text == nullptr)
        return;
    std::size_t length = std::strlen(text);
    if (connection != nullptr && connection == held.connection) {
        if (held.frames.size() + length > kHeldReplyBytes)
            writeHeld();
        if (length <= kHeldReplyBytes) {
            appendTextFrame(held.frames, text, length);
            return;
        }
    }
    // Frames are written whole per connection, so a reply on a worker thread
    // and a frame from the connection's writer never interleave.
    if (!writeTextFrame(connection, text, length)) {
        // Part of the frame may be out, and nothing can follow it.
        mg_abort_connection(connection);
    }
}

void sendTextsInOrder(ConnectionHandle connection, char** texts) {
    if (texts == nullptr)
        return;
    // Through the connection's writer: the tick never waits for a page.
    for (char** text = texts; *text != nullptr; ++text)
        writeInOrder(connection, *text);
}

void deliverQueued(ConnectionHandle connection) {
    if (char** queued = drainQueue(connection)) {
        sendTextsInOrder(connection, queued);
        freeTextArray(queued);
    }
}

}  // namespace launcher
