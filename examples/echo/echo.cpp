// The smallest useful module: every request comes straight back as the reply.
#include <launcher_module.h>

#include <cstdlib>
#include <cstring>

namespace {

char* LAUNCHER_CALL handleRequest(LauncherConnection, const char* request) {
    // The request text is only lent to us for this call: reply with a copy.
    std::size_t length = std::strlen(request);
    auto* reply = static_cast<char*>(std::malloc(length + 1));
    if (reply != nullptr)
        std::memcpy(reply, request, length + 1);
    return reply;
}

void LAUNCHER_CALL freeString(char* text) {
    std::free(text);
}

// No poll: echo never speaks first, so the launcher skips it every tick.
ModuleHandlerTable table = {handleRequest, nullptr, freeString, nullptr};

}  // namespace

extern "C" LAUNCHER_EXPORT ModuleHandlerTable* LAUNCHER_CALL registerHandler(void) {
    return &table;
}
