// Runs one module the way the launcher does, without TLS, a manifest or a
// browser: loads the library with the launcher's own loader, hands it requests
// written by the launcher's own JSON writer, runs delivery ticks, and prints
// what the module returns.
//
// Usage: module_host [--json] LIBRARY [COMMAND...]
//
// Commands come from the arguments, or else from standard input, one a line:
//   connection N   later requests come from page connection N (1-50), which
//                  stays open from then on; connection 1 is open at start
//   close [N]      connection N (the current one by default) closes: it is no
//                  longer polled, and connectionClosed runs as in the launcher
//   tick [N]       N delivery ticks (default 1), back to back: poll for every
//                  open connection
//   wait MS        delivery ticks every 100 ms for MS milliseconds, as the
//                  launcher runs them, for modules that work on threads of their own
//   anything else  a request: the JSON a page puts in "request", on one line
#include <json/writer.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "base/process_info.h"
#include "modules/module_loader.h"
#include "modules/module_name.h"
#include "modules/module_store.h"
#include "platform/platform.h"

using namespace launcher;

namespace fs = std::filesystem;

namespace {

constexpr int kMaxConnections = 50;  // the launcher serves this many at once
constexpr int kTickMilliseconds = 100;

// Distinct addresses the module sees as connection values.
std::array<char, kMaxConnections + 1> connectionTokens;

LauncherConnection connectionValue(int number) {
    return &connectionTokens[number];
}

bool jsonOutput = false;

void emit(const Json::Value& event) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::cout << Json::writeString(builder, event) << '\n' << std::flush;
}

// A header line, then the text as it is (it may span lines).
void show(const std::string& header, const char* text) {
    std::cout << header << '\n' << text << '\n' << std::flush;
}

const char* loadErrorWords(LoadError error) {
    switch (error) {
        case LoadError::LibraryNotLoadable:
            return "the library cannot be loaded: a missing library or symbol (`ldd -r LIBRARY` "
                   "lists them), not a shared library for this system, or its initialisation "
                   "failed";
        case LoadError::NoRegisterHandler:
            return "the library has no registerHandler export (declare it extern \"C\" and "
                   "LAUNCHER_EXPORT)";
        case LoadError::RegisterHandlerRefused:
            return "registerHandler returned no table";
        case LoadError::None:
            break;
    }
    return "unknown error";
}

struct Host {
    std::string name;
    ModuleHandlerTable* table = nullptr;
    bool hearsCloses = false;  // exports connectionClosed
    int connection = 1;
    std::set<int> open{1};  // connections named so far, polled in this order
    unsigned long ticks = 0;
};

void note(const std::string& text) {
    if (jsonOutput) {
        Json::Value event;
        event["event"] = "note";
        event["text"] = text;
        emit(event);
    } else {
        std::cout << text << '\n';
    }
}

void dropped(const Host& host, const std::string& line, const char* reason) {
    if (jsonOutput) {
        Json::Value event;
        event["event"] = "dropped";
        event["connection"] = host.connection;
        event["input"] = line;
        event["reason"] = reason;
        emit(event);
    } else {
        std::cout << "[" << host.connection << "] dropped: " << reason << '\n';
    }
}

// One request, routed the way the launcher routes a message whose "target"
// names the module: the envelope is read with the launcher's reader and its
// "request" written with the launcher's writer.
bool request(Host& host, const std::string& line) {
    if (host.open.count(host.connection) == 0) {
        std::cerr << "module_host: connection " << host.connection << " is closed: `connection "
                  << host.connection << "` opens it again\n";
        return false;
    }
    Json::Value envelope;
    std::string envelopeText = "{\"request\": " + line + "\n}";
    // A line that adds members of its own is not one value.
    if (!parseJsonText(envelopeText, envelope) || !envelope.isObject() || envelope.size() != 1) {
        dropped(host, line,
                "not JSON the launcher reads (strict: no comments, no trailing text, no member "
                "named twice); it would drop the message without a word");
        return true;
    }
    std::string text = toJsonText(envelope["request"]);
    auto handleRequest = host.table->handleRequest;
    if (jsonOutput) {
        Json::Value event;
        event["event"] = "request";
        event["connection"] = host.connection;
        event["text"] = text;
        emit(event);
    } else {
        show("[" + std::to_string(host.connection) + "] request, as the module receives it:",
             text.c_str());
    }
    if (handleRequest == nullptr) {
        note("no handleRequest: the launcher calls nothing and sends nothing");
        return true;
    }
    char* reply = handleRequest(connectionValue(host.connection), text.c_str());
    if (reply == nullptr) {
        if (jsonOutput) {
            Json::Value event;
            event["event"] = "no-reply";
            event["connection"] = host.connection;
            emit(event);
        } else {
            std::cout << "[" << host.connection << "] no reply\n";
        }
        return true;
    }
    if (jsonOutput) {
        Json::Value event;
        event["event"] = "reply";
        event["connection"] = host.connection;
        event["text"] = reply;
        emit(event);
    } else {
        show("[" + std::to_string(host.connection) + "] reply:", reply);
    }
    if (auto release = host.table->freeString)
        release(reply);
    return true;
}

// The page of a connection goes away: as the launcher's close path, the
// connection is no longer polled, then every module that exports
// connectionClosed hears of it.
void closeConnection(Host& host, int connection) {
    host.open.erase(connection);
    if (jsonOutput) {
        Json::Value event;
        event["event"] = "closed";
        event["connection"] = connection;
        event["connectionClosed"] = host.hearsCloses;
        emit(event);
    } else {
        std::cout << "[" << connection << "] closed"
                  << (host.hearsCloses ? ", connectionClosed called"
                                       : " (no connectionClosed export: the module is not told)")
                  << '\n';
    }
    notifyConnectionClosed(connectionValue(connection));
}

// One delivery tick: every loaded module's poll for every connection, in the
// launcher's order, each array handed back once written.
void tick(Host& host) {
    ++host.ticks;
    for (int connection : host.open) {
        for (ModuleHandlerTable* table : loadedModulesSnapshot()) {
            auto poll = table->poll;
            if (poll == nullptr)
                continue;
            char** texts = poll(connectionValue(connection));
            if (texts == nullptr)
                continue;
            for (char** text = texts; *text != nullptr; ++text) {
                if (jsonOutput) {
                    Json::Value event;
                    event["event"] = "push";
                    event["tick"] = static_cast<Json::UInt64>(host.ticks);
                    event["connection"] = connection;
                    event["text"] = *text;
                    emit(event);
                } else {
                    show("[" + std::to_string(connection) + "] tick " + std::to_string(host.ticks) +
                             " push:",
                         *text);
                }
            }
            if (auto release = table->freeStringArray)
                release(texts);
        }
    }
}

bool readCount(const std::string& text, long minimum, long maximum, long& value) {
    try {
        std::size_t used = 0;
        value = std::stol(text, &used);
        return used == text.size() && value >= minimum && value <= maximum;
    } catch (const std::exception&) {
        return false;
    }
}

// False for a command it cannot run.
bool command(Host& host, const std::string& line) {
    std::istringstream words(line);
    std::string word, argument, extra;
    words >> word;
    bool hasArgument = static_cast<bool>(words >> argument);
    bool hasExtra = static_cast<bool>(words >> extra);
    long value = 0;
    if (word == "connection") {
        if (!hasArgument || hasExtra || !readCount(argument, 1, kMaxConnections, value)) {
            std::cerr << "module_host: connection takes a number from 1 to " << kMaxConnections
                      << '\n';
            return false;
        }
        host.connection = static_cast<int>(value);
        host.open.insert(host.connection);
        return true;
    }
    if (word == "close") {
        if (hasExtra || (hasArgument && !readCount(argument, 1, kMaxConnections, value))) {
            std::cerr << "module_host: close takes a connection number from 1 to "
                      << kMaxConnections << '\n';
            return false;
        }
        int connection = hasArgument ? static_cast<int>(value) : host.connection;
        if (host.open.count(connection) == 0) {
            std::cerr << "module_host: connection " << connection << " is not open\n";
            return false;
        }
        closeConnection(host, connection);
        return true;
    }
    if (word == "tick") {
        if (hasExtra || (hasArgument && !readCount(argument, 1, 1000000, value))) {
            std::cerr << "module_host: tick takes a count\n";
            return false;
        }
        for (long i = 0; i < (hasArgument ? value : 1); ++i)
            tick(host);
        return true;
    }
    if (word == "wait") {
        if (!hasArgument || hasExtra || !readCount(argument, 0, 3600000, value)) {
            std::cerr << "module_host: wait takes milliseconds\n";
            return false;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(value);
        while (std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMilliseconds) <=
               end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMilliseconds));
            tick(host);
        }
        std::this_thread::sleep_until(end);
        return true;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return true;  // blank lines separate nothing
    return request(host, line);
}

// Loads the library as the launcher loads NAME from its modules directory.
bool load(Host& host, const std::string& library) {
    fs::path path = fs::absolute(library);
    std::string extension = platform::libraryExtension();
    if (path.extension() != extension) {
        std::cerr << "module_host: " << library << ": the launcher loads modules named NAME"
                  << extension << '\n';
        return false;
    }
    host.name = path.stem().string();
    useModulesDirectory(path.parent_path().string());
    std::string version = fileVersionString(path.string().c_str());
    LoadError error = loadInstalledModule(host.name);
    if (error != LoadError::None) {
        if (jsonOutput) {
            Json::Value event;
            event["event"] = "load-failed";
            event["module"] = host.name;
            event["error"] = static_cast<int>(error);
            event["words"] = loadErrorWords(error);
            emit(event);
        } else {
            std::cout << "module " << host.name << ": LOAD would answer result 5, error "
                      << static_cast<int>(error) << ": " << loadErrorWords(error) << '\n';
        }
        return false;
    }
    host.table = findModule(host.name);
    host.hearsCloses = findModuleExport(host.name, LAUNCHER_CONNECTION_CLOSED) != nullptr;
    const ModuleHandlerTable& table = *host.table;
    if (jsonOutput) {
        Json::Value event;
        event["event"] = "loaded";
        event["module"] = host.name;
        event["version"] = version;
        Json::Value& entries = event["entries"];
        entries["handleRequest"] = table.handleRequest != nullptr;
        entries["poll"] = table.poll != nullptr;
        entries["freeString"] = table.freeString != nullptr;
        entries["freeStringArray"] = table.freeStringArray != nullptr;
        event["connectionClosed"] = host.hearsCloses;
        emit(event);
    } else {
        auto yes = [](const void* entry) { return entry != nullptr ? "yes" : "no"; };
        std::cout << "module " << host.name << ", version "
                  << (version.empty() ? "(none)" : version) << "; handleRequest "
                  << yes(reinterpret_cast<const void*>(table.handleRequest)) << ", poll "
                  << yes(reinterpret_cast<const void*>(table.poll)) << ", freeString "
                  << yes(reinterpret_cast<const void*>(table.freeString)) << ", freeStringArray "
                  << yes(reinterpret_cast<const void*>(table.freeStringArray))
                  << "; connectionClosed " << (host.hearsCloses ? "yes" : "no") << '\n';
    }
    if (version.empty())
        note("warning: no version stamp: the packaging tool refuses this library");
    if (!isSafeModuleName(host.name))
        note("warning: the launcher refuses the module name \"" + host.name + "\"");
    if (table.handleRequest != nullptr && table.freeString == nullptr)
        note("note: no freeString: replies are never handed back");
    if (table.poll != nullptr && table.freeStringArray == nullptr)
        note("note: no freeStringArray: poll results are never handed back");
    return true;
}

int usage() {
    std::cerr << "usage: module_host [--json] LIBRARY [COMMAND...]\n"
                 "commands (arguments, or lines on standard input):\n"
                 "  connection N   requests come from page connection N (1-50), now open\n"
                 "  close [N]      connection N (default: the current one) closes\n"
                 "  tick [N]       N delivery ticks, back to back\n"
                 "  wait MS        delivery ticks every 100 ms for MS milliseconds\n"
                 "  JSON           a request: what a page puts in \"request\", on one line\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && std::string(argv[first]) == "--json") {
        jsonOutput = true;
        ++first;
    }
    if (first >= argc || std::string(argv[first]).starts_with("--"))
        return usage();
    Host host;
    if (!load(host, argv[first]))
        return 1;
    if (first + 1 < argc) {
        for (int i = first + 1; i < argc; ++i)
            if (!command(host, argv[i]))
                return 2;
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line))
        if (!command(host, line))
            return 2;
    return 0;
}
