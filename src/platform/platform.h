// The launcher's only seam to the operating system. Each call maps onto one
// platform facility; platform/posix and platform/windows each implement all of
// them, and the build picks one.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Marks this executable as running, as one atomic test-and-set that lasts for
// the life of the process. False when another process of the same executable
// file already holds it.
bool claimSingleInstance();

// Per-thread component runtime set-up for the main thread (no-op on POSIX).
void initialiseComponentRuntime();
void releaseComponentRuntime();

// Full path of the running executable; empty when it cannot be found.
std::string executablePath();

// The separator between directory and file names in native paths.
char pathSeparator();

void sleepMilliseconds(unsigned milliseconds);

// The four 16-bit numbers of a file's version stamp, most significant first.
// False when the file has none or it cannot be read.
bool readFileVersion(const char* path, std::uint16_t parts[4]);

// A windowless background process prints nothing: standard output and error
// go nowhere, and a peer that vanishes mid-write must not end the process.
void detachFromConsole();

}  // namespace platform
