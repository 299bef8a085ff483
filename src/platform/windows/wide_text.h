// Texts between the launcher's narrow paths and the Windows API, for the
// files of this directory.
#pragma once

#include <windows.h>

#include <string>

namespace launcher::platform {

// The UTF-16 form of a path in the ANSI code page; empty when path is null or
// not valid in the code page.
std::wstring widePath(const char* path);

// The system's words for an error code, after the code.
std::string errorWords(DWORD code);

}  // namespace launcher::platform
