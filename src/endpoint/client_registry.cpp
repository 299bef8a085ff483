#include "endpoint/client_registry.h"

#include <algorithm>
#include <new>

std::vector<ClientRecord*> ClientRegistry;

ClientRecord* addClientRecord(ConnectionHandle connection) {
    std::erase_if(ClientRegistry, [connection](ClientRecord* stale) {
        if (stale->connection != connection || stale->state != Connecting)
            return false;
        delete stale;
        return true;
    });
    auto* record = new (std::nothrow) ClientRecord{connection, Connecting};
    if (record == nullptr)
        return nullptr;
    try {
        ClientRegistry.push_back(record);
    } catch (const std::bad_alloc&) {
        delete record;
        return nullptr;
    }
    return record;
}

void removeClientRecord(ClientRecord* record) {
    record->connection = nullptr;
    record->state = Free;
    std::erase(ClientRegistry, record);
    delete record;
}
