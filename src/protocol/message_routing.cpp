#include "protocol/message_routing.h"

#include <json/value.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/diagnostic_log.h"
#include "base/json_text.h"
#include "endpoint/delivery.h"
#include "modules/module_loader.h"
#include "modules/module_name.h"
#include "protocol/builtin_commands.h"

namespace launcher {

namespace {

void routeToBuiltin(ConnectionHandle connection, const Json::Value& request) {
    char* reply = handleBuiltinRequest(connection, request);
    if (reply == nullptr)
        return;
    sendText(connection, reply);
    std::free(reply);
}

void routeToModule(ConnectionHandle connection, const Json::Value& target,
                   const Json::Value& request) {
    // A target that names no module is dropped.
    std::optional<std::string> name = moduleNameOf(target);
    if (!name) {
        if (diagnosticLogOn())
            logDroppedMessage(connection, "its \"target\" is no module name");
        return;
    }
    ModuleHandlerTable* table = findModule(*name);
    if (table == nullptr) {
        if (diagnosticLogOn())
            logDroppedMessage(connection, "no module " + logExcerpt(*name) + " is loaded");
        return;
    }
    auto handleRequest = table->handleRequest;
    if (handleRequest == nullptr) {
        if (diagnosticLogOn())
            logDroppedMessage(connection, "module " + logExcerpt(*name) + " takes no requests");
        return;
    }
    char* reply = handleRequest(connection, toJsonText(request).c_str());
    if (reply == nullptr)
        return;
    sendText(connection, reply);
    if (auto release = table->freeString)
        release(reply);
}

}  // namespace

void handleTextMessage(ConnectionHandle connection, const char* data, std::size_t length) {
    Json::Value envelope;
    if (!parseJsonText(data, length, envelope)) {
        if (diagnosticLogOn())
            logDroppedMessage(connection, "not JSON as the launcher reads it: " +
                                              logExcerpt(std::string_view(data, length)));
        return;
    }
    if (!envelope.isObject()) {
        if (diagnosticLogOn())
            logDroppedMessage(connection,
                              "not a JSON object: " + logExcerpt(std::string_view(data, length)));
        return;
    }
    // Read through a const view: a missing member reads as null without
    // being added.
    const Json::Value& root = envelope;
    const Json::Value& request = root["request"];
    const Json::Value& target = root["target"];
    if (target.isNull())
        routeToBuiltin(connection, request);
    else
        routeToModule(connection, target, request);
}

void deliverPending(ConnectionHandle connection) {
    deliverQueued(connection);
    for (ModuleHandlerTable* table : loadedModulesSnapshot()) {
        auto poll = table->poll;
        if (poll == nullptr)
            continue;
        char** pushed = poll(connection);
        if (pushed == nullptr)
            continue;
        sendTextsInOrder(connection, pushed);
        if (auto release = table->freeStringArray)
            release(pushed);
    }
}

ConnectionCallbacks pageCallbacks() {
    return {deliverPending, handleTextMessage,
            [](ConnectionHandle connection) { notifyConnectionClosed(connection); }};
}

}  // namespace launcher
