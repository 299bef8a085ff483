#include "app/command_line.h"

#include <chrono>
#include <string>
#include <string_view>

#include "base/diagnostic_log.h"
#include "base/process_info.h"
#include "endpoint/tls_identity.h"
#include "endpoint/user_identity_store.h"
#include "platform/platform.h"

namespace launcher {

namespace {

constexpr int kUsageError = 2;
// What --check-identity answers when the installer is to make the identity
// anew; 0 when it is to keep it. Apart from 1 and 2, so that a launcher that
// cannot run at all is never taken for a request to throw the identity away.
constexpr int kIdentityToReplace = 10;

// The installers' question: does the user's identity beside this executable
// have to be made anew? Decided by its certificates' own dates.
int checkIdentity() {
    std::string directory = userTlsIdentityDirectory();
    StoredIdentity state =
        directory.empty() ? StoredIdentity::Absent
                          : checkUserTlsIdentity(directory, std::chrono::floor<std::chrono::days>(
                                                                std::chrono::system_clock::now()));
    const char* words = "";
    switch (state) {
        case StoredIdentity::Absent:
            words = "none yet: the launcher makes it at its start";
            break;
        case StoredIdentity::Good:
            words = "keep it";
            break;
        case StoredIdentity::RenewalDue:
            words = "its certificates end within a year: make it anew";
            break;
        case StoredIdentity::Broken:
            words = "unsafe, damaged or incomplete: make it anew";
            break;
    }
    platform::writeToConsole("launcher: TLS identity in " + directory + ": " + words + "\n", false);
    bool replace = state == StoredIdentity::RenewalDue || state == StoredIdentity::Broken;
    return replace ? kIdentityToReplace : 0;
}

std::string helpText() {
    return std::string(
               "usage: launcher [--help | --version]\n"
               "\n"
               "Runs in the background, without a window: serves secure WebSocket\n"
               "connections from web pages on 127.0.0.1 and [::1], on the first free\n"
               "port of 25945-25949, and lets those pages use native modules, which it\n"
               "installs into the modules folder beside it. Started without arguments,\n"
               "it runs until it is ended from outside; a second start from the same\n"
               "folder ends at once.\n"
               "\n"
               "With ") +
           kDiagnosticLogVariable +
           "=FILE in its environment it appends a line to FILE for\n"
           "every message it drops, connection it refuses and install step.\n"
           "\n"
           "launcher --check-identity, which the installers run, exits with 10 when\n"
           "the user's TLS identity beside it must be made anew (its certificates\n"
           "end within a year, or it is damaged or incomplete), else with 0.\n";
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
    if (argc == 2 && first == "--check-identity")
        return checkIdentity();
    std::string_view unknown =
        (first == "--help" || first == "-h" || first == "--version") ? argv[2] : first;
    platform::writeToConsole(
        "launcher: unexpected argument '" + std::string(unknown) +
            "': the launcher takes none, and starts without them (--help tells more)\n",
        true);
    return kUsageError;
}

}  // namespace launcher
