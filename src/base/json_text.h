// The one way the launcher reads and writes JSON. Every message it composes
// is written by toJsonText, so its exact bytes are fixed here.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace launcher {

// Strict reading: no comments, an object or array root, no trailing text, no
// duplicate keys, nesting up to 1000. False on any invalid input; value is
// then unspecified.
bool parseJsonText(const char* data, std::size_t length, Json::Value& value);
bool parseJsonText(const std::string& text, Json::Value& value);

// The launcher's message text: members in byte order, tab indentation,
// 17 significant digits, non-ASCII as lowercase \u escapes.
std::string toJsonText(const Json::Value& value);

// A heap copy of text (length + 1 bytes, NUL-terminated) for free(); null
// when it cannot be allocated.
char* duplicateText(const std::string& text);

}  // namespace launcher
