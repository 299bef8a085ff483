// Writing one WebSocket text frame to a connection.
#pragma once

#include <cstddef>
#include <string>

#include "endpoint/connection.h"

namespace launcher {

// Writes data as one unmasked, final text frame. Header and payload go out in
// one write, so a small frame leaves as one TLS record and one TCP segment.
// Frames written to one connection from different threads never interleave.
// True when the whole frame was written; otherwise part of it may be out.
bool writeTextFrame(ConnectionHandle connection, const char* data, std::size_t length);

// Appends data as one unmasked, final text frame to `frames`.
void appendTextFrame(std::string& frames, const char* data, std::size_t length);

// Writes frames made by appendTextFrame with one write: as few TLS records
// as their size allows, and one system call while they fit in one. The same
// guarantees as writeTextFrame.
bool writeFrames(ConnectionHandle connection, const std::string& frames);

}  // namespace launcher
