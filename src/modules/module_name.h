// Module names arrive from web pages and become file names: a name that
// could change which file is meant is never used.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

namespace launcher {

// False for the empty name, "." and "..", and any name holding a path
// separator of either platform ('/' '\'), a drive or stream colon, or a
// control character (NUL included).
bool isSafeModuleName(const std::string& name);

// The module a JSON value names: numbers and booleans name modules by their
// text; null, arrays and objects name none.
std::optional<std::string> moduleNameOf(const Json::Value& value);

}  // namespace launcher
