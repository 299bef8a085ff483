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

// Anything (file, directory, ...) exists at path.
bool pathExists(const char* path);

// The system's directory for temporary files, ending in a separator; empty
// when it cannot be found.
std::string temporaryDirectory();

// Removes a file; false when it could not be removed.
bool deleteFile(const char* path);

// Dynamic libraries. A handle is the platform's own (HMODULE, dlopen's).
using LibraryHandle = void*;
// The file name extension of a loadable library, with its dot.
const char* libraryExtension();
// Null when the library cannot be loaded (missing, not loadable, a missing
// dependency, or its initialisation failed).
LibraryHandle openLibrary(const char* path);
void* findLibrarySymbol(LibraryHandle library, const char* name);
void closeLibrary(LibraryHandle library);

// A windowless background process prints nothing: standard output and error
// go nowhere, and a peer that vanishes mid-write must not end the process.
void detachFromConsole();

}  // namespace platform
