// What the process knows of itself: set once at start-up, before any other
// thread exists, and only read afterwards.
#pragma once

#include <string>

namespace launcher {

// Records the launcher's own version text and the install directory it
// serves (where its modules, identity and kept serials live). Once, at start.
void setProcessIdentity(const std::string& version, const std::string& installDirectory);

// The launcher's own version text ("major.minor.build"), or empty.
const std::string& launcherVersion();

// The install directory; empty when the executable's place is unknown. A
// launcher that runs a newer version staged for the install serves the
// install it was started for, not the folder its own file sits in.
const std::string& installDirectory();

// "major.minor.build" of a file's version stamp; empty when it has none or it
// cannot be read. Never fails.
std::string fileVersionString(const char* path);

// The directory part of an executable path, cut at its last separator; a
// separator at position 0 is never taken, which leaves the empty directory.
std::string directoryOfPath(const std::string& path, char separator);

}  // namespace launcher
