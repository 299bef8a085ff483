// The launcher's answer to a command line: it takes no arguments, but a
// person who types one gets words back instead of a silent background server.
#pragma once

#include <optional>

namespace launcher {

// Nothing when the launcher is to start (no arguments); otherwise the exit
// code after answering --help or --version, or refusing anything else.
std::optional<int> answerCommandLine(int argc, char** argv);

}  // namespace launcher
