#include "app/launcher.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform::detachFromConsole();
    return launcherMain(argc, argv);
}
