#include "endpoint/outbound_queues.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "endpoint/outbound_locks.h"

std::map<ConnectionHandle, std::deque<std::string>> OutboundQueues;

void enqueueForConnection(ConnectionHandle connection, const char* text) {
    if (text == nullptr)
        return;
    std::lock_guard guard(queuesMutex);
    OutboundQueues[connection].emplace_back(text);
}

char** drainQueue(ConnectionHandle connection) {
    std::deque<std::string> texts;
    {
        std::lock_guard guard(queuesMutex);
        auto it = OutboundQueues.find(connection);
        if (it == OutboundQueues.end())
            return nullptr;
        texts = std::move(it->second);
        OutboundQueues.erase(it);
    }
    // The heap copies are made after the mutex is released.
    auto** array = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (array == nullptr)
        return nullptr;
    std::size_t filled = 0;
    for (const std::string& text : texts) {
        auto* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
        if (copy == nullptr)
            break;  // this text and the rest are lost
        std::memcpy(copy, text.data(), text.size());
        array[filled++] = copy;
    }
    return array;
}

void freeTextArray(char** texts) {
    if (texts == nullptr)
        return;
    for (char** text = texts; *text != nullptr; ++text)
        std::free(*text);
    std::free(texts);
}

void discardQueue(ConnectionHandle connection) {
    std::lock_guard guard(queuesMutex);
    OutboundQueues.erase(connection);
}
