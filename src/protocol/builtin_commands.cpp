#include "protocol/builtin_commands.h"

#include <json/value.h>

#include <optional>
#include <string>

#include "base/diagnostic_log.h"
#include "base/json_text.h"
#include "base/process_info.h"
#include "manifest/manifest_fetch.h"
#include "modules/module_name.h"
#include "modules/module_store.h"

namespace launcher {

namespace {

void hello(const Json::Value&, ConnectionHandle, Json::Value& reply) {
    reply["version"] = launcherVersion();
    reply["ready"] = manifestReadiness();
}

void initmc(const Json::Value&, ConnectionHandle, Json::Value&) {
    refetchManifest();
}

void load(const Json::Value& request, ConnectionHandle connection, Json::Value& reply) {
    std::optional<std::string> name = moduleNameOf(request["module"]);
    LoadAnswer answer = name ? loadForConnection(*name, connection)
                             : LoadAnswer{LoadResult::NoModuleName, LoadError::None};
    reply["result"] = wireCode(answer.result);
    if (answer.result == LoadResult::LoadFailed)
        reply["error"] = wireCode(answer.error);
}

struct Command {
    const char* act;
    void (*run)(const Json::Value& request, ConnectionHandle connection, Json::Value& reply);
};

// Compared over the whole text: "hello" or "HELLO " is no command.
constexpr Command commands[] = {
    {"HELLO", hello},
    {"INITMC", initmc},
    {"LOAD", load},
};

}  // namespace

char* handleBuiltinRequest(ConnectionHandle connection, const Json::Value& request) {
    if (!request.isObject()) {
        logDroppedMessage(connection, "without \"target\", its \"request\" is no object");
        return nullptr;
    }
    const Json::Value& act = request["act"];
    if (!act.isString()) {
        // absent, null, or without a text form
        logDroppedMessage(connection, "its \"request\" has no \"act\" text");
        return nullptr;
    }

    const Command* command = nullptr;
    for (const Command& candidate : commands)
        if (act.asString() == candidate.act)
            command = &candidate;
    if (command == nullptr) {
        if (diagnosticLogOn())
            logDroppedMessage(connection, "unknown act " + logExcerpt(act.asString()));
        return nullptr;
    }
    Json::Value reply(Json::objectValue);
    command->run(request, connection, reply);
    reply["act"] = act;
    return duplicateText(toJsonText(reply));
}

}  // namespace launcher
