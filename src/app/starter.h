// The starter: what the autostart entry runs in a build that updates itself.
// It serves nothing and parses nothing from outside; it holds the install's
// lock, runs the newest good launcher for the install as a child process,
// tries a newer staged version first, and goes back to the last good version
// when a tried one ends or fails to serve and read its manifest in time. A
// version that failed is marked bad and never tried again; a newer one is.
#pragma once

#include <string>

namespace launcher {

// The argument that makes a launcher serve the install in the directory
// after it, started by the starter.
inline constexpr char kServeForArgument[] = "--serve-for";

// The exit code of a launcher started with kServeForArgument that finds
// another launcher serving the install already.
constexpr int kAnotherServesExitCode = 3;

// How long a tried version has to serve and read its manifest.
constexpr int kTrialSeconds = 60;

// Runs until the launcher it started ends for good (no port to serve, or
// another launcher serves the install); returns the process's exit code.
int runStarter(const std::string& install, const std::string& installedExecutable,
               const std::string& installedVersion);

}  // namespace launcher
