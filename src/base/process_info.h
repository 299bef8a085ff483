// Process-wide texts set once at start-up, before any other thread exists,
// and only read afterwards.
#pragma once

#include <string>

namespace launcher {

// The launcher's own version text ("major.minor.build"), or empty.
extern std::string launcherVersion;

// "major.minor.build" of a file's version stamp; empty when it has none or it
// cannot be read. Never fails.
std::string fileVersionString(const char* path);

// The directory part of an executable path, cut at its last separator; a
// separator at position 0 is never taken, which leaves the empty directory.
std::string directoryOfPath(const std::string& path, char separator);

}  // namespace launcher
