// Every text message a page sends: a JSON envelope whose "target" names a loaded
// module, or is absent for the launcher's own commands. And every tick, what
// goes the other way: install events, then what the loaded modules push.
#pragma once

#include <cstddef>

#include "endpoint/connection.h"

namespace launcher {

// Handles one text message (data is not NUL-terminated) and writes the reply, if
// any, at once. Bad input is dropped in silence.
void handleTextMessage(ConnectionHandle connection, const char* data, std::size_t length);

// The delivery tick's work for one Ready connection: the waiting install
// events, then each loaded module's poll output, in byte order of the names.
void deliverPending(ConnectionHandle connection);

// The three routines above, as the endpoint takes them.
ConnectionCallbacks pageCallbacks();

}  // namespace launcher
