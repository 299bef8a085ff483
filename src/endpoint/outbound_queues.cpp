// Owns the outbound queues, the install subscriptions and the two mutexes
// that guard them. Lock order: see docs/architecture.md.
#include "endpoint/outbound_queues.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "endpoint/install_subscribers.h"
#include "endpoint/outbound_test_hooks.h"

namespace launcher {

namespace {

// Taken before queuesMutex by whoever needs both; neither is held while a
// frame is written or a module runs.
Mutex queuesMutex;
Mutex subscribersMutex ACQUIRED_BEFORE(queuesMutex);

// Module name -> subscribed connections, in subscription order, each once.
// Guarded by subscribersMutex.
std::map<std::string, std::vector<ConnectionHandle>> installSubscribers
    GUARDED_BY(subscribersMutex);
// A waiting text; install events carry their module's name, and a progress
// event may be replaced by a newer one of the same module.
struct QueuedText {
    std::string text;
    std::string module;
    bool replaceable = false;
};

// Connection -> its waiting texts, oldest first. An entry exists only while
// it holds a text. Guarded by queuesMutex.
std::map<ConnectionHandle, std::deque<QueuedText>> outboundQueues GUARDED_BY(queuesMutex);

// Queues a module's install event. A progress event takes the place of the
// module's last waiting event when that is a progress event too; anything
// else of the module in between (a completion) keeps it behind.
void enqueueInstallEvent(ConnectionHandle connection, const std::string& module, const char* text,
                         bool progress) REQUIRES(queuesMutex) {
    std::deque<QueuedText>& queue = outboundQueues[connection];
    if (progress) {
        for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
            if (it->module != module)
                continue;
            if (it->replaceable) {
                it->text = text;
                return;
            }
            break;
        }
    }
    queue.push_back({text, module, progress});
}

// Drops whatever still waits for a connection that has closed.
void discardQueue(ConnectionHandle connection) {
    MutexLock guard(queuesMutex);
    outboundQueues.erase(connection);
}

}  // namespace

void enqueueForConnection(ConnectionHandle connection, const char* text) {
    if (text == nullptr)
        return;
    MutexLock guard(queuesMutex);
    outboundQueues[connection].push_back({text, {}, false});
}

char** drainQueue(ConnectionHandle connection) {
    std::deque<QueuedText> texts;
    {
        MutexLock guard(queuesMutex);
        auto it = outboundQueues.find(connection);
        if (it == outboundQueues.end())
            return nullptr;
        texts = std::move(it->second);
        outboundQueues.erase(it);
    }
    // The heap copies are made after the mutex is released.
    auto** array = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (array == nullptr)
        return nullptr;
    std::size_t filled = 0;
    for (const QueuedText& queued : texts) {
        const std::string& text = queued.text;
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

void subscribeToInstall(const std::string& module, ConnectionHandle connection) {
    MutexLock guard(subscribersMutex);
    std::vector<ConnectionHandle>& list = installSubscribers[module];
    if (std::find(list.begin(), list.end(), connection) == list.end())
        list.push_back(connection);
}

namespace {

void publish(const std::string& module, const char* text, bool progress) {
    if (text == nullptr)
        return;
    MutexLock guard(subscribersMutex);
    auto it = installSubscribers.find(module);
    if (it == installSubscribers.end())
        return;
    MutexLock queues(queuesMutex);
    for (ConnectionHandle connection : it->second)
        enqueueInstallEvent(connection, module, text, progress);
}

}  // namespace

void publishToSubscribers(const std::string& module, const char* text) {
    publish(module, text, false);
}

void publishProgressToSubscribers(const std::string& module, const char* text) {
    publish(module, text, true);
}

void clearSubscribers(const std::string& module) {
    MutexLock guard(subscribersMutex);
    installSubscribers.erase(module);
}

void forgetConnection(ConnectionHandle connection) {
    // Both under the subscribers mutex: a publish running now either finishes
    // its enqueue before this, or no longer finds the connection.
    MutexLock guard(subscribersMutex);
    for (auto& [module, list] : installSubscribers)
        std::erase(list, connection);
    discardQueue(connection);
}

std::vector<ConnectionHandle> installSubscribersOf(const std::string& module) {
    MutexLock guard(subscribersMutex);
    auto it = installSubscribers.find(module);
    return it == installSubscribers.end() ? std::vector<ConnectionHandle>{} : it->second;
}

std::optional<std::size_t> queuedTextCount(ConnectionHandle connection) {
    MutexLock guard(queuesMutex);
    auto it = outboundQueues.find(connection);
    if (it == outboundQueues.end())
        return std::nullopt;
    return it->second.size();
}

}  // namespace launcher
