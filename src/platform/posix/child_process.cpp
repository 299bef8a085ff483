/*
 * Starts, waits for and ends child processes with posix_spawn, waitpid and kill, and lets the
 * owner run a file. A ChildProcess is the pid itself, so what startChildProcess returns goes
 * straight to waitForChildProcess or endChildProcess, and whichever of those sees the child end
 * also reaps it; 0 means nothing was started.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace launcher::platform {

ChildProcess startChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                               std::string& why) {
    // The array points into path and arguments without copying them, so it is good only within
    // this call; it ends with the null entry posix_spawn needs.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Every descriptor of ours is opened close-on-exec, the lock's included.
    pid_t pid = 0;
    // posix_spawn returns the error number itself rather than setting errno, hence
    // strerror(error).
    int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        why = path + ": " + std::strerror(error);
        return 0;
    }
    return static_cast<ChildProcess>(pid);
}

bool waitForChildProcess(ChildProcess child, unsigned milliseconds, int& exitCode) {
    auto pid = static_cast<pid_t>(child);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A child ended by a signal gives 128 plus its number: SIGKILL (9) gives 137.
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // Any error but an interrupted wait counts as ended, with exit code -1.
        if (done < 0 && errno != EINTR) {
            exitCode = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Polls every 20 ms, so the wait may run up to about that much past the deadline.
        sleepMilliseconds(20);
    }
}

void endChildProcess(ChildProcess child) {
    auto pid = static_cast<pid_t>(child);
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool makeExecutable(const char* path) {
    return chmod(path, 0700) == 0;
}

}  // namespace launcher::platform
