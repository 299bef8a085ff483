#include "endpoint/install_subscribers.h"

#include <algorithm>

#include "endpoint/outbound_locks.h"
#include "endpoint/outbound_queues.h"

std::map<std::string, std::vector<ConnectionHandle>> InstallSubscribers;

void subscribeToInstall(const std::string& module, ConnectionHandle connection) {
    std::lock_guard guard(subscribersMutex);
    std::vector<ConnectionHandle>& list = InstallSubscribers[module];
    if (std::find(list.begin(), list.end(), connection) == list.end())
        list.push_back(connection);
}

void publishToSubscribers(const std::string& module, const char* text) {
    std::lock_guard guard(subscribersMutex);
    auto it = InstallSubscribers.find(module);
    if (it == InstallSubscribers.end())
        return;
    for (ConnectionHandle connection : it->second)
        enqueueForConnection(connection, text);
}

void clearSubscribers(const std::string& module) {
    std::lock_guard guard(subscribersMutex);
    InstallSubscribers.erase(module);
}

void forgetConnection(ConnectionHandle connection) {
    // Both under the subscribers mutex: a publish running now either finishes
    // its enqueue before this, or no longer finds the connection.
    std::lock_guard guard(subscribersMutex);
    for (auto& [module, list] : InstallSubscribers)
        std::erase(list, connection);
    discardQueue(connection);
}
