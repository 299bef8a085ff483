#include "protocol/builtin_commands.h"

#include <json/value.h>

#include <optional>
#include <string>

#include "app/process_info.h"
#include "base/diagnostic_log.h"
#include "install/install_worker.h"
#include "manifest/manifest_fetch.h"
#include "manifest/manifest_lookup.h"
#include "modules/installed_check.h"
#include "modules/module_loader.h"
#include "protocol/json_text.h"
#include "protocol/module_name.h"

namespace launcher {

namespace {

enum class LoadResult : int {
    Loaded = 0,
    NoModuleName = 1,
    // An install of the module runs; the page gets its events.
    Installing = 2,
    // 2, 3, 4 also: the installed check's results (InstalledState); an install starts
    LoadFailed = 5,
    NotInManifest = 6,
};

void hello(const Json::Value&, ConnectionHandle, Json::Value& reply) {
    reply["version"] = launcherVersion;
    reply["ready"] = manifestReadiness();
}

void initmc(const Json::Value&, ConnectionHandle, Json::Value&) {
    refetchManifest();
}

const char* installedStateWords(InstalledState state) {
    switch (state) {
        case InstalledState::NotInstalled:
            return "not installed";
        case InstalledState::OtherVersion:
            return "another version is installed";
        case InstalledState::DigestMismatch:
            return "the installed library's SHA-512 differs from the manifest's";
        default:
            return "installed";
    }
}

LoadResult loadResult(const Json::Value& module, ConnectionHandle connection, Json::Value& reply) {
    std::optional<std::string> moduleName = moduleNameOf(module);
    if (!moduleName)
        return LoadResult::NoModuleName;
    const std::string& name = *moduleName;
    if (findModule(name) != nullptr)
        return LoadResult::Loaded;
    if (!isSafeModuleName(name) || checkModuleInManifest(name) != 0) {
        if (diagnosticLogOn())
            logDiagnostic("load " + logExcerpt(name) +
                          ": result 6, a name the launcher refuses or one the manifest lacks (" +
                          "manifest loaded: " + (manifestReadiness() == 1 ? "yes" : "no") + ")");
        return LoadResult::NotInManifest;
    }
    // Whatever is on disk while an install runs may be about to change: the
    // page waits for that install's end instead.
    if (joinInstall(name, connection)) {
        if (diagnosticLogOn())
            logDiagnostic("load " + name + ": result 2, an install of it runs");
        return LoadResult::Installing;
    }
    // When an install finished between the check and the start, the module
    // is in place and loads now.
    if (InstalledState state = checkInstalledModule(name);
        state != InstalledState::Installed && startInstall(name, connection)) {
        if (diagnosticLogOn())
            logDiagnostic("load " + name + ": result " + std::to_string(static_cast<int>(state)) +
                          ", " + installedStateWords(state) + "; it is being installed");
        return static_cast<LoadResult>(state);
    }
    LoadError error = loadModule(name);
    if (error == LoadError::None)
        return LoadResult::Loaded;
    reply["error"] = static_cast<int>(error);
    return LoadResult::LoadFailed;
}

void load(const Json::Value& request, ConnectionHandle connection, Json::Value& reply) {
    reply["result"] = static_cast<int>(loadResult(request["module"], connection, reply));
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
