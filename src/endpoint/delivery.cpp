#include "endpoint/delivery.h"

#include <civetweb.h>

#include <cstring>

#include "endpoint/connection_writer.h"
#include "endpoint/outbound_queues.h"
#include "endpoint/text_frame.h"

namespace launcher {

void sendText(ConnectionHandle connection, const char* text) {
    if (text == nullptr)
        return;
    // Frames are written whole per connection, so a reply on a worker thread
    // and a frame from the connection's writer never interleave.
    if (!writeTextFrame(connection, text, std::strlen(text))) {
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
