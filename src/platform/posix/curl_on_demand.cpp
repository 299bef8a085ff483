// libcurl is loaded when the first transfer starts, not with the process. It
// and the thirty-odd libraries it needs take longer to load and initialise
// than everything else the launcher does before it serves, and the first
// transfer, the manifest fetch, runs on its own thread beside the server's
// start. The launcher is therefore linked without libcurl; these definitions
// of the calls http_transfer.cpp makes load the library once and forward to
// it. A call that is not defined here does not link.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct CurlLibrary {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    void (*easyCleanup)(CURL*);
    curl_version_info_data* (*versionInfo)(CURLversion);
    bool loaded;
};

template <typename Function>
bool find(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

const CurlLibrary& curlLibrary() {
    static const CurlLibrary library = [] {
        CurlLibrary l{};
        // Never unloaded: transfers may run until the process ends.
        void* handle = dlopen(LAUNCHER_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        l.loaded = handle != nullptr && find(handle, "curl_global_init", l.globalInit) &&
                   find(handle, "curl_easy_init", l.easyInit) &&
                   find(handle, "curl_easy_setopt", l.easySetopt) &&
                   find(handle, "curl_easy_perform", l.easyPerform) &&
                   find(handle, "curl_easy_getinfo", l.easyGetinfo) &&
                   find(handle, "curl_easy_cleanup", l.easyCleanup) &&
                   find(handle, "curl_version_info", l.versionInfo);
        return l;
    }();
    return library;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const CurlLibrary& curl = curlLibrary();
    return curl.loaded ? curl.globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const CurlLibrary& curl = curlLibrary();
    return curl.loaded ? curl.easyInit() : nullptr;
}

// The signatures are libcurl's own, so va_start follows an enum parameter.
// Both enums are int-sized, so no promotion happens; Clang warns regardless.
static_assert(sizeof(CURLoption) == sizeof(int) && sizeof(CURLINFO) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const CurlLibrary& curl = curlLibrary();
    if (!curl.loaded)
        return CURLE_FAILED_INIT;
    // An option's number tells the type of its one argument.
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = curl.easySetopt(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = curl.easySetopt(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = curl.easySetopt(handle, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = curl.easySetopt(handle, option, va_arg(args, curl_off_t));
    else
        result = curl.easySetopt(handle, option, va_arg(args, void*));
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) {
    const CurlLibrary& curl = curlLibrary();
    return curl.loaded ? curl.easyPerform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const CurlLibrary& curl = curlLibrary();
    if (!curl.loaded)
        return CURLE_FAILED_INIT;
    // Every kind of information is written through the one pointer.
    va_list args;
    va_start(args, info);
    CURLcode result = curl.easyGetinfo(handle, info, va_arg(args, void*));
    va_end(args);
    return result;
}

void curl_easy_cleanup(CURL* handle) {
    const CurlLibrary& curl = curlLibrary();
    if (curl.loaded)
        curl.easyCleanup(handle);
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
    const CurlLibrary& curl = curlLibrary();
    return curl.loaded ? curl.versionInfo(stamp) : nullptr;
}

}  // extern "C"
