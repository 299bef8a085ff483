#include "base/json_text.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "base/mutex.h"

namespace launcher {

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

// Readers and writers are reused, since making one looks its settings up by
// name. They wait in a pool between uses rather than being kept per thread:
// then no thread's exit has to destroy one, which the Windows runtime does
// after it has already freed that thread's storage.
struct WriterWithStream {
    std::unique_ptr<Json::StreamWriter> writer;
    std::ostringstream out;
};

struct Idle {
    Mutex mutex;
    std::vector<std::unique_ptr<Json::CharReader>> readers GUARDED_BY(mutex);
    std::vector<std::unique_ptr<WriterWithStream>> writers GUARDED_BY(mutex);
};

// Never destroyed: a detached fetch may still parse while the process ends.
Idle& idle() {
    static auto* instance = new Idle;
    return *instance;
}

std::unique_ptr<Json::CharReader> takeReader() {
    Idle& pool = idle();
    {
        MutexLock guard(pool.mutex);
        if (!pool.readers.empty()) {
            std::unique_ptr<Json::CharReader> reader = std::move(pool.readers.back());
            pool.readers.pop_back();
            return reader;
        }
    }
    return std::unique_ptr<Json::CharReader>(strictReader().newCharReader());
}

void giveBack(std::unique_ptr<Json::CharReader> reader) {
    Idle& pool = idle();
    MutexLock guard(pool.mutex);
    pool.readers.push_back(std::move(reader));
}

std::unique_ptr<WriterWithStream> takeWriter() {
    Idle& pool = idle();
    {
        MutexLock guard(pool.mutex);
        if (!pool.writers.empty()) {
            std::unique_ptr<WriterWithStream> writer = std::move(pool.writers.back());
            pool.writers.pop_back();
            return writer;
        }
    }
    auto writer = std::make_unique<WriterWithStream>();
    writer->writer.reset(defaultWriter().newStreamWriter());
    return writer;
}

void giveBack(std::unique_ptr<WriterWithStream> writer) {
    Idle& pool = idle();
    MutexLock guard(pool.mutex);
    pool.writers.push_back(std::move(writer));
}

}  // namespace

bool parseJsonText(const char* data, std::size_t length, Json::Value& value) {
    if (data == nullptr && length != 0)
        return false;
    if (hasCommentOutsideStrings(data, length))
        return false;
    // The reader takes the bytes where they are: a stream would copy the text
    // twice. The result is the one parseFromStream gives with the same reader.
    if (data == nullptr)
        data = "";
    std::unique_ptr<Json::CharReader> reader = takeReader();
    bool parsed = false;
    try {
        parsed = reader->parse(data, data + length, &value, nullptr);
    } catch (const std::exception&) {
        // Nesting beyond the stack limit is raised, not returned.
    }
    giveBack(std::move(reader));
    return parsed;
}

bool parseJsonText(const std::string& text, Json::Value& value) {
    return parseJsonText(text.data(), text.size(), value);
}

std::string toJsonText(const Json::Value& value) {
    // What Json::writeString does, with a writer and its stream reused
    // instead of built for every message.
    std::unique_ptr<WriterWithStream> writer = takeWriter();
    writer->out.str(std::string());
    writer->out.clear();
    writer->writer->write(value, &writer->out);
    std::string text = writer->out.str();
    giveBack(std::move(writer));
    return text;
}

char* duplicateText(const std::string& text) {
    auto* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text.data(), text.size());
    return copy;
}

}  // namespace launcher
