// The launcher's own commands: a message without a "target".
#pragma once

#include <string>

#include "endpoint/connection.h"

// Runs the command that the request text's "act" names and returns its reply
// as a heap text for free(), or null when there is nothing to send (not an
// object, no "act" or one that names no command).
char* handleBuiltinRequest(ConnectionHandle connection, const std::string& requestText);
