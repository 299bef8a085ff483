// Writing texts to a connection: direct replies, and every tick the waiting
// install events followed by each loaded module's poll output.
#pragma once

#include "endpoint/connection.h"

// One text frame of the text's length; nothing for null.
void sendText(ConnectionHandle connection, const char* text);

// One text frame per entry, up to the null entry; nothing for null.
void sendTextArray(ConnectionHandle connection, char** texts);

// The delivery tick's work for one Ready connection.
void deliverPending(ConnectionHandle connection);
