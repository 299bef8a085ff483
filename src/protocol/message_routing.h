// Every text message a page sends: a JSON envelope whose "target" names a loaded
// module, or is absent for the launcher's own commands.
#pragma once

#include <cstddef>

#include "endpoint/connection.h"

namespace launcher {

// Handles one text message (data is not NUL-terminated) and writes the reply, if
// any, at once. Bad input is dropped in silence.
void handleTextMessage(ConnectionHandle connection, const char* data, std::size_t length);

}  // namespace launcher
