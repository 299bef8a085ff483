// A module that needs a library of its own, shipped beside it in its archive:
// every reply is the number that library returns.
#include <launcher_module.h>

#include <cstdio>
#include <cstdlib>

extern "C" int fixtureLibraryMarker(void);

namespace {

char* LAUNCHER_CALL handleRequest(LauncherConnection, const char*) {
    auto* reply = static_cast<char*>(std::malloc(16));
    if (reply != nullptr)
        std::snprintf(reply, 16, "%d", fixtureLibraryMarker());
    return reply;
}

void LAUNCHER_CALL freeString(char* text) {
    std::free(text);
}

ModuleHandlerTable table = {handleRequest, nullptr, freeString, nullptr};

}  // namespace

extern "C" LAUNCHER_EXPORT ModuleHandlerTable* LAUNCHER_CALL registerHandler(void) {
    return &table;
}
