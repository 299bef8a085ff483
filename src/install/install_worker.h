// Brings a module onto disk in the background: download (resumed when part
// of the archive is there already), digest check, extraction. Every install
// ends with one completion event to the connections that asked for it.
// Thread-safe: the running installs are private to install_worker.cpp under
// its install-threads mutex, taken before the subscribers mutex
// (docs/architecture.md).
#pragma once

#include <cstdint>
#include <string>

#include "base/wire_codes.h"
#include "endpoint/connection.h"

namespace launcher {

// Subscribes the connection to the module's install events and starts an
// install unless one is running, and returns true; returns at once. With no
// install running, the module on disk is checked again first, under the same
// lock that an install holds to finish: when an install has just put it in
// place, nothing is subscribed or started and the result is false.
bool startInstall(const std::string& name, const std::string& modules, ConnectionHandle connection);

// Subscribes the connection to the module's install events and returns true
// when an install of it is running; false, and nothing done, when none is.
bool joinInstall(const std::string& name, ConnectionHandle connection);

// True while an install of the module is recorded: from its start until it
// has published its completion and let go of its thread.
bool installRunning(const std::string& name);

// Where module archives are downloaded: the running user's own directory
// below the temporary directory ("launcher-" and the user tag), ending in a
// separator; empty when the temporary directory is unknown. An install makes
// it, owner-only, when missing, and uses it only when it is the user's alone.
std::string downloadDirectory();

// Body of an install thread: installs the module into modules.
void installModule(std::string name, std::string modules);

}  // namespace launcher
