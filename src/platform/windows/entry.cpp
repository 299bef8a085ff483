#include <windows.h>

#include <mbedtls/threading.h>

#include <cstdlib>

#include "platform/platform.h"

namespace {

// The TLS library is built to take its mutexes from the program: slim
// reader/writer locks, which need no clean-up.
void initialiseMutex(mbedtls_threading_mutex_t* mutex) {
    InitializeSRWLock(reinterpret_cast<PSRWLOCK>(&mutex->srw));
}
void freeMutex(mbedtls_threading_mutex_t*) {}
int lockMutex(mbedtls_threading_mutex_t* mutex) {
    if (mutex == nullptr)
        return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&mutex->srw));
    return 0;
}
int unlockMutex(mbedtls_threading_mutex_t* mutex) {
    if (mutex == nullptr)
        return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&mutex->srw));
    return 0;
}

static_assert(sizeof(mbedtls_threading_mutex_t) >= sizeof(SRWLOCK));

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Before any library loads: later loads search the launcher's and the
    // system's folders (and, for a module, its own first), never the current
    // folder or PATH.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Before anything can make a TLS mutex.
    mbedtls_threading_set_alt(initialiseMutex, freeMutex, lockMutex, unlockMutex);
    int code = launcher::launcherMain(__argc, __argv);
    // A manifest fetch may still be running on its own thread, inside the TLS
    // library. Ending without the exit handlers keeps them from tearing that
    // library down under it.
    std::_Exit(code);
}
