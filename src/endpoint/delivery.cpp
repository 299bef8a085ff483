#include "endpoint/delivery.h"

#include <civetweb.h>

#include <cstring>

#include "endpoint/outbound_queues.h"
#include "modules/module_loader.h"

void sendText(ConnectionHandle connection, const char* text) {
    if (text == nullptr)
        return;
    // The server library writes whole frames per connection, so a reply on a
    // worker thread and a delivery on the main thread never interleave.
    mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_TEXT, text, std::strlen(text));
}

void sendTextArray(ConnectionHandle connection, char** texts) {
    if (texts == nullptr)
        return;
    for (char** text = texts; *text != nullptr; ++text)
        sendText(connection, *text);
}

void deliverPending(ConnectionHandle connection) {
    if (char** queued = drainQueue(connection)) {
        sendTextArray(connection, queued);
        freeTextArray(queued);
    }
    for (ModuleHandlerTable* table : loadedModulesSnapshot()) {
        auto poll = table->poll;
        if (poll == nullptr)
            continue;
        char** pushed = poll(connection);
        if (pushed == nullptr)
            continue;
        sendTextArray(connection, pushed);
        if (auto release = table->freeStringArray)
            release(pushed);
    }
}
