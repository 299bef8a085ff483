// Test-only control of how install threads start; the hooks take the
// install-threads mutex.
#pragma once

#include <string>
#include <thread>

namespace launcher {

using InstallThreadStarter = std::thread (*)(const std::string& name, const std::string& modules);

// The current starter, and a replacement: a test may put in one that throws,
// as thread creation does when the system has no room.
InstallThreadStarter installThreadStarter();
void setInstallThreadStarter(InstallThreadStarter starter);

}  // namespace launcher
