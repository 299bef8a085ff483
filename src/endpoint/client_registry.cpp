#include "endpoint/client_registry.h"

#include <civetweb.h>

#include <algorithm>
#include <condition_variable>
#include <new>

#include "base/mutex.h"

namespace launcher {

namespace {

// The server library's per-server user lock, as a lock the thread-safety
// analysis knows. Unbound (no server) it locks nothing: only single-threaded
// code runs then.
class CAPABILITY("mutex") ServerContextLock {
  public:
    void bind(mg_context* context) { context_ = context; }
    void lock() ACQUIRE() { mg_lock_context(context_); }
    void unlock() RELEASE() { mg_unlock_context(context_); }

  private:
    mg_context* context_ = nullptr;
};

using RegistryLock = ScopedLock<ServerContextLock>;

ServerContextLock contextLock;
std::vector<ClientRecord> registry GUARDED_BY(contextLock);
// Signalled whenever a delivery ends, for a close waiting on it.
std::condition_variable_any deliveryEnded;

ClientRecord* find(ConnectionHandle connection) REQUIRES(contextLock) {
    auto found =
        std::find_if(registry.begin(), registry.end(),
                     [connection](const ClientRecord& r) { return r.connection == connection; });
    return found == registry.end() ? nullptr : &*found;
}

}  // namespace

void bindClientRegistry(mg_context* context) {
    contextLock.bind(context);
}

bool addClient(ConnectionHandle connection) {
    RegistryLock held(contextLock);
    std::erase_if(registry, [connection](const ClientRecord& stale) {
        return stale.connection == connection && stale.state == ClientState::Connecting;
    });
    try {
        registry.push_back({connection, ClientState::Connecting});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool markClientReady(ConnectionHandle connection) {
    RegistryLock held(contextLock);
    ClientRecord* record = find(connection);
    if (record == nullptr)
        return false;
    record->state = ClientState::Ready;
    return true;
}

void removeClient(ConnectionHandle connection) {
    RegistryLock held(contextLock);
    for (;;) {
        ClientRecord* record = find(connection);
        if (record == nullptr)
            return;
        if (record->state != ClientState::Busy) {
            std::erase_if(registry, [connection](const ClientRecord& r) {
                return r.connection == connection;
            });
            return;
        }
        // The wait lets go of the lock, so the tick can end the delivery.
        deliveryEnded.wait(contextLock);
    }
}

ConnectionHandle claimForDelivery(std::size_t& position) {
    RegistryLock held(contextLock);
    for (; position < registry.size(); ++position) {
        ClientRecord& record = registry[position];
        if (record.state == ClientState::Ready) {
            record.state = ClientState::Busy;
            ++position;
            return record.connection;
        }
    }
    return nullptr;
}

void endDelivery(ConnectionHandle connection) {
    {
        RegistryLock held(contextLock);
        ClientRecord* record = find(connection);
        if (record != nullptr && record->state == ClientState::Busy)
            record->state = ClientState::Ready;
    }
    deliveryEnded.notify_all();
}

std::vector<ClientRecord> clientSnapshot() {
    RegistryLock held(contextLock);
    return registry;
}

}  // namespace launcher
