// The serving launcher's side of updating itself, on a thread of its own:
// after the start-up manifest fetch and then every few hours it fetches the
// signed launcher record; a newer version for this install is downloaded,
// verified and staged beside the installed launcher. It also reports, once,
// that this version serves and has read its manifest (what makes a tried
// version good), and ends the process for the starter to switch versions
// once a staged version waits and no page has been connected for the
// build's idle time.
#pragma once

namespace launcher {

// The exit code that asks the starter to run the newest version now.
constexpr int kSwitchExitCode = 75;

// Starts the thread, for a launcher the starter runs; without an update
// address in the build it only reports that it serves.
void startUpdateChecks();

}  // namespace launcher
