#include "protocol/builtin_commands.h"

#include <json/value.h>

#include "app/process_info.h"
#include "manifest/manifest_fetch.h"
#include "protocol/json_text.h"

namespace {

void hello(Json::Value& reply) {
    reply["version"] = launcherVersion;
    reply["ready"] = manifestReadiness();
}

void initmc(Json::Value&) { refetchManifest(); }

struct Command {
    const char* act;
    void (*run)(Json::Value& reply);
};

// Compared over the whole text: "hello" or "HELLO " is no command.
constexpr Command commands[] = {
    {"HELLO", hello},
    {"INITMC", initmc},
};

}  // namespace

char* handleBuiltinRequest(ConnectionHandle, const std::string& requestText) {
    Json::Value request;
    if (!parseJsonText(requestText, request) || !request.isObject()) return nullptr;
    Json::Value act = request["act"];
    if (!act.isString()) return nullptr;  // absent, null, or without a text form

    Json::Value reply(Json::objectValue);
    const Command* command = nullptr;
    for (const Command& candidate : commands)
        if (act.asString() == candidate.act) command = &candidate;
    if (command == nullptr) return nullptr;
    command->run(reply);
    reply["act"] = act;
    return duplicateText(toJsonText(reply));
}
