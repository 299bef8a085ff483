// Small files the launcher keeps for itself (serials, the update state): read
// whole, and replaced in one step.
#pragma once

#include <cstddef>
#include <string>

namespace launcher {

// The whole file at path, when it holds at most maxBytes. False when it is
// missing, cannot be read or is longer.
bool readSmallFile(const std::string& path, std::size_t maxBytes, std::string& text);

// Replaces the file at path with text in one step, flushed to the disk first:
// a reader finds the old contents or the new ones, never a half-written or
// empty file. False when it could not be written.
bool replaceSmallFile(const std::string& path, const std::string& text);

}  // namespace launcher
