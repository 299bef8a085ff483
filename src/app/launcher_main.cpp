#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/command_line.h"
#include "app/launcher.h"
#include "base/diagnostic_log.h"
#include "base/process_info.h"
#include "endpoint/tls_identity.h"
#include "endpoint/websocket_server.h"
#include "manifest/manifest_fetch.h"
#include "modules/module_store.h"
#include "platform/platform.h"
#include "protocol/message_routing.h"

namespace launcher {

void initialiseLauncher() {
    platform::initialiseComponentRuntime();
    std::string self = platform::executablePath();
    launcherVersion = fileVersionString(self.c_str());
    std::string installDirectory = directoryOfPath(self, platform::pathSeparator());
    openModuleStore(installDirectory);
    // The manifest is on its way while the endpoint starts.
    startManifestFetch(installDirectory, manifestUrl);
    logDiagnostic("start: version " + launcherVersion + ", modules in " + modulesDirectory() +
                  ", manifest from " + manifestUrl);
}

void shutdownLauncher() {
    stopManifestFetch();
    platform::releaseComponentRuntime();
}

int launcherMain(int argc, char** argv) {
    if (std::optional<int> answered = answerCommandLine(argc, argv))
        return *answered;
    platform::detachFromConsole();
    // Before anything else, so that even a start that ends at once says why.
    if (const char* log = std::getenv(kDiagnosticLogVariable))
        openDiagnosticLog(log);
    if (!platform::claimSingleInstance()) {
        logDiagnostic("start: a launcher from this executable runs already; this one ends");
        return 0;
    }
    initialiseLauncher();

    ConnectionCallbacks callbacks = pageCallbacks();

    for (int i = 0; i < portAttempts; ++i) {
        char listeningPorts[20] = {};
        std::snprintf(listeningPorts, sizeof listeningPorts, "127.0.0.1:%ds", basePort + i);
        const char* identity = loadTlsIdentity();
        runServer(listeningPorts, identity, callbacks);
        logDiagnostic(std::string("endpoint: cannot serve on ") + listeningPorts +
                      " (the port is taken, or the TLS identity is unusable)");
    }
    logDiagnostic("start: no port could be served; the launcher ends");
    shutdownLauncher();
    return 0;
}

}  // namespace launcher
