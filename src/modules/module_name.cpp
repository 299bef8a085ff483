#include "modules/module_name.h"

namespace launcher {

bool isSafeModuleName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':')
            return false;
    return true;
}

std::optional<std::string> moduleNameOf(const Json::Value& value) {
    if (!value.isString() && !value.isNumeric() && !value.isBool())
        return std::nullopt;
    return value.asString();
}

}  // namespace launcher
