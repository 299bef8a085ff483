#include <cstdlib>

#include "platform/platform.h"

int main(int argc, char** argv) {
    int code = launcher::launcherMain(argc, argv);
    // A manifest fetch may still be running on its own thread, inside the TLS
    // library. Ending without the exit handlers keeps them from tearing that
    // library down under it.
    std::_Exit(code);
}
