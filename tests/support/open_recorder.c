/* Preloaded into a process under test: appends the path of every file the
 * process opens or looks up to the file named by OPEN_RECORDER_LOG, one per
 * line, then lets the call proceed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void record(const char* path) {
    static int log = -2;
    if (log == -2) {
        const char* name = getenv("OPEN_RECORDER_LOG");
        log = name ? (int)syscall(SYS_openat, AT_FDCWD, name,
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                   : -1;
    }
    if (log < 0 || path == NULL)
        return;
    char line[4096];
    size_t n = strnlen(path, sizeof line - 2);
    memcpy(line, path, n);
    /* Newlines inside a path (a PEM text passed as a file name) stay visible. */
    for (size_t i = 0; i < n; ++i)
        if (line[i] == '\n')
            line[i] = '|';
    line[n] = '\n';
    ssize_t ignored = write(log, line, n + 1);
    (void)ignored;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (mode_t)va_arg(args, int);
    va_end(args);
    record(path);
    return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (mode_t)va_arg(args, int);
    va_end(args);
    record(path);
    return NEXT(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (mode_t)va_arg(args, int);
    va_end(args);
    record(path);
    return NEXT(openat)(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
    record(path);
    return NEXT(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    record(path);
    return NEXT(fopen64)(path, mode);
}

int stat(const char* path, struct stat* out) {
    record(path);
    return NEXT(stat)(path, out);
}

int stat64(const char* path, struct stat64* out) {
    record(path);
    return NEXT(stat64)(path, out);
}
