// Writing texts to a connection: direct replies, and on the delivery tick
// what waits in its queue.
#pragma once

#include "endpoint/connection.h"

namespace launcher {

// Writes one text frame of the text's length at once (a reply, on the
// connection's worker thread); nothing for null.
void sendText(ConnectionHandle connection, const char* text);

// Hands each entry, up to the null entry, to the connection's writer as one
// text frame, in order; nothing for null. The tick never waits for a page.
void sendTextsInOrder(ConnectionHandle connection, char** texts);

// Sends the texts queued for the connection (install events), in order.
void deliverQueued(ConnectionHandle connection);

}  // namespace launcher
