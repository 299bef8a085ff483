// Writing texts to a connection: direct replies, and on the delivery tick
// what waits in its queue.
#pragma once

#include "endpoint/connection.h"

namespace launcher {

// Writes one text frame of the text's length (a reply); nothing for null. On
// the connection's worker thread, between beginReplies and endReplies, the
// frame is held while more of the page's input is already received: held
// replies go out together, with one write, when the worker is about to wait
// for the page, or sooner when they fill a TLS record. Elsewhere it is
// written at once.
void sendText(ConnectionHandle connection, const char* text);

// The calling worker thread holds replies to the connection from now on.
void beginReplies(ConnectionHandle connection);

// Writes the replies the calling thread holds.
void flushReplies();

// Writes what the calling thread holds and holds no more.
void endReplies();

// Hands each entry, up to the null entry, to the connection's writer as one
// text frame, in order; nothing for null. The tick never waits for a page.
void sendTextsInOrder(ConnectionHandle connection, char** texts);

// Sends the texts queued for the connection (install events), in order.
void deliverQueued(ConnectionHandle connection);

}  // namespace launcher
