#include "protocol/json_text.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

const Json::CharReaderBuilder& strictReader() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        return b;
    }();
    return builder;
}

const Json::StreamWriterBuilder& defaultWriter() {
    static const Json::StreamWriterBuilder builder;
    return builder;
}

// The strict reader still lets a comment through in some places. Outside a
// string a '/' can only start a comment, so any such '/' refuses the text.
bool hasCommentOutsideStrings(const char* data, std::size_t length) {
    bool inString = false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = data[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '/') {
            return true;
        }
    }
    return false;
}

}  // namespace

bool parseJsonText(const char* data, std::size_t length, Json::Value& value) {
    if (data == nullptr && length != 0)
        return false;
    if (hasCommentOutsideStrings(data, length))
        return false;
    std::istringstream stream(std::string(data == nullptr ? "" : data, length));
    try {
        return Json::parseFromStream(strictReader(), stream, &value, nullptr);
    } catch (const std::exception&) {
        // Nesting beyond the stack limit is raised, not returned.
        return false;
    }
}

bool parseJsonText(const std::string& text, Json::Value& value) {
    return parseJsonText(text.data(), text.size(), value);
}

std::string toJsonText(const Json::Value& value) {
    return Json::writeString(defaultWriter(), value);
}

char* duplicateText(const std::string& text) {
    auto* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text.data(), text.size());
    return copy;
}
