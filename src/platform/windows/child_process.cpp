/*
 * Starts a child process from a narrow path and arguments, building a command line quoted for the
 * C runtime's parser, and returns its process handle as a ChildProcess. waitForChildProcess closes
 * that handle once it returns true, and endChildProcess always closes it, so each handle goes to
 * one of them.
 */
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/wide_text.h"

namespace launcher::platform {

namespace {

// One argument as the C runtime's parser reads it back: quoted, with the
// backslashes before a quote (or the closing one) doubled.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote; elsewhere they
        // stay as they are.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

ChildProcess startChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                               std::string& why) {
    std::wstring application = widePath(path.c_str());
    std::wstring line;
    appendQuoted(line, application);
    for (const std::string& argument : arguments) {
        line += L' ';
        appendQuoted(line, widePath(argument.c_str()));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handle is inherited: the child takes its own locks.
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        why = path + ": " + errorWords(GetLastError());
        // 0 stands for no process.
        return 0;
    }
    CloseHandle(process.hThread);
    return reinterpret_cast<ChildProcess>(process.hProcess);
}

bool waitForChildProcess(ChildProcess child, unsigned milliseconds, int& exitCode) {
    auto process = reinterpret_cast<HANDLE>(child);
    DWORD waited = WaitForSingleObject(process, milliseconds);
    // On time-out the handle stays open for another wait or endChildProcess.
    if (waited == WAIT_TIMEOUT)
        return false;
    DWORD code = 0;
    // -1 when the exit code cannot be read.
    exitCode = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
    CloseHandle(process);
    return true;
}

void endChildProcess(ChildProcess child) {
    auto process = reinterpret_cast<HANDLE>(child);
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

// Windows has no execute permission to set.
bool makeExecutable(const char*) {
    return true;
}

}  // namespace launcher::platform
