// Process life cycle. The process entry, launcherMain, is declared in
// platform/platform.h, whose entry point of each platform calls it.
#pragma once

namespace launcher {

void initialiseLauncher();
void shutdownLauncher();

// The five endpoint ports are basePort .. basePort + 4.
constexpr int basePort = 25945;
constexpr int portAttempts = 5;

}  // namespace launcher
