#include "app/command_line.h"

#include <string>
#include <string_view>

#include "base/diagnostic_log.h"
#include "base/process_info.h"
#include "platform/platform.h"

namespace launcher {

namespace {

constexpr int kUsageError = 2;

std::string helpText() {
    return std::string(
               "usage: launcher [--help | --version]\n"
               "\n"
               "Runs in the background, without a window: serves secure WebSocket\n"
               "connections from web pages on 127.0.0.1, on the first free port of\n"
               "25945-25949, and lets those pages use native modules, which it installs\n"
               "into the modules folder beside it. Started without arguments, it runs\n"
               "until it is ended from outside; a second start of the same executable\n"
               "ends at once.\n"
               "\n"
               "With ") +
           kDiagnosticLogVariable +
           "=FILE in its environment it appends a line to FILE for\n"
           "every message it drops, connection it refuses and install step.\n";
}

}  // namespace

std::optional<int> answerCommandLine(int argc, char** argv) {
    if (argc < 2)
        return std::nullopt;
    std::string_view first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h")) {
        platform::writeToConsole(helpText(), false);
        return 0;
    }
    if (argc == 2 && first == "--version") {
        std::string version = fileVersionString(platform::executablePath().c_str());
        platform::writeToConsole(
            "launcher " + (version.empty() ? "(no version stamp)" : version) + "\n", false);
        return 0;
    }
    std::string_view unknown =
        (first == "--help" || first == "-h" || first == "--version") ? argv[2] : first;
    platform::writeToConsole(
        "launcher: unexpected argument '" + std::string(unknown) +
            "': the launcher takes none, and starts without them (--help tells more)\n",
        true);
    return kUsageError;
}

}  // namespace launcher
