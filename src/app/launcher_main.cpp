#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/launcher.h"
#include "app/starter.h"
#include "base/diagnostic_log.h"
#include "base/process_info.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "manifest/manifest_fetch.h"
#include "modules/module_store.h"
#include "platform/platform.h"
#include "protocol/message_routing.h"
#include "update/update_check.h"
#include "update/update_paths.h"
#include "update/update_settings.h"

namespace launcher {

namespace {

// One launcher per install directory: two would both place files in one
// modules folder. Where no lock can be taken (a read-only install, say) the
// launcher still runs, and the log says why: such a directory takes no install
// either, so a second launcher could not touch its modules, and pages would
// otherwise find no launcher at all for a reason the user cannot see.
bool claimInstall(const std::string& installDirectory) {
    std::string why = "the executable's directory is unknown";
    switch (installDirectory.empty() ? platform::InstanceClaim::Unavailable
                                     : platform::claimSingleInstance(installDirectory, why)) {
        case platform::InstanceClaim::Claimed:
            return true;
        case platform::InstanceClaim::HeldByAnother:
            logDiagnostic("start: a launcher for " + installDirectory +
                          " runs already; this one ends");
            return false;
        case platform::InstanceClaim::Unavailable:
            break;
    }
    logDiagnostic("start: cannot take the lock that keeps a second launcher out of " +
                  installDirectory + " (" + why + "); this one runs without it");
    return true;
}

}  // namespace

void initialiseLauncher() {
    platform::initialiseComponentRuntime();
    logDiagnostic("start: version " + launcherVersion() + ", modules in " +
                  modulesDirectoryIn(installDirectory()) + ", manifest from " + manifestUrl);
    // Before any module can load: updates kept at an earlier run go in now.
    openModuleStore(installDirectory());
    // The manifest is on its way while the endpoint starts.
    startManifestFetch(installDirectory(), manifestUrl);
}

void shutdownLauncher() {
    stopManifestFetch();
    platform::releaseComponentRuntime();
}

namespace {

// Browsers take `localhost` to either loopback address, Chromium to [::1]
// first, and go no further once something there answers. So the launcher
// holds its port on both: no other process, another user's among them, can
// take the address it would leave free and get the pages that look for it.
// Only where every [::1] port is taken already does it serve 127.0.0.1 alone,
// where a page client told to connect to 127.0.0.1 still finds it.
std::string listeningPorts(int port, bool withIpv6) {
    std::string text = std::to_string(port);
    return "127.0.0.1:" + text + "s" + (withIpv6 ? ",[::1]:" + text + "s" : "");
}

// Serves pages on the first port that opens; returns only when none does.
int serve(bool checkForUpdates) {
    initialiseLauncher();
    if (checkForUpdates)
        startUpdateChecks();
    ConnectionCallbacks callbacks = pageCallbacks();
    bool ipv6 = platform::ipv6LoopbackAvailable();
    if (!ipv6)
        logDiagnostic("endpoint: this machine has no IPv6 loopback; serving on 127.0.0.1 alone");
    for (bool both : {true, false}) {
        if (both && !ipv6)
            continue;
        for (int i = 0; i < portAttempts; ++i) {
            std::string ports = listeningPorts(basePort + i, both);
            const char* identity = loadTlsIdentity();
            runServer(ports.c_str(), identity, callbacks);
            logDiagnostic("endpoint: cannot serve on " + listeningAddresses(ports) +
                          " (the port is taken, or the TLS identity is unusable)");
        }
        if (both)
            logDiagnostic(
                "endpoint: no port is free on both loopback addresses; another process holds "
                "them on one: serving on 127.0.0.1 alone, where pages that connect to "
                "localhost may not find this launcher");
    }
    logDiagnostic("start: no port could be served; the launcher ends");
    shutdownLauncher();
    return 0;
}

// A launcher the starter runs serves the install it names, from wherever its
// own file is, and takes the serving lock in that install's update folder.
int serveForStarter() {
    std::string updates = updatesDirectory(installDirectory());
    platform::makePrivateDirectory(updates.c_str());
    std::string why = "the install directory is unknown";
    switch (platform::claimSingleInstance(updates, why, false)) {
        case platform::InstanceClaim::Claimed:
            break;
        case platform::InstanceClaim::HeldByAnother:
            logDiagnostic("start: a launcher serves " + installDirectory() + " already; " +
                          launcherVersion() + " ends");
            return kAnotherServesExitCode;
        case platform::InstanceClaim::Unavailable:
            logDiagnostic("start: cannot take the serving lock in " + updates + " (" + why +
                          "); this one serves without it");
            break;
    }
    return serve(true);
}

}  // namespace

int launcherMain(int argc, char** argv) {
    std::string self = platform::executablePath();
    std::string selfDirectory = directoryOfPath(self, platform::pathSeparator());
    bool forStarter = argc == 3 && std::string_view(argv[1]) == kServeForArgument;
    setProcessIdentity(fileVersionString(self.c_str()), forStarter ? argv[2] : selfDirectory);
    if (!forStarter) {
        if (std::optional<int> answered = answerCommandLine(argc, argv))
            return *answered;
    }
    platform::detachFromConsole();
    // Before anything else, so that even a start that ends at once says why.
    if (const char* log = std::getenv(kDiagnosticLogVariable))
        openDiagnosticLog(log);
    if (forStarter)
        return serveForStarter();
    if (!claimInstall(selfDirectory))
        return 0;
    // A build that updates itself starts the newest good version for the
    // install, and stays beside it to go back when a new one fails.
    if (!updateSettings().recordUrl.empty()) {
        logDiagnostic("start: starter " + launcherVersion() + " for " + selfDirectory +
                      ", launcher records from " + updateSettings().recordUrl);
        return runStarter(selfDirectory, self, launcherVersion());
    }
    return serve(false);
}

}  // namespace launcher
