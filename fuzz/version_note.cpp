// A library's version note, read from a file as LOAD reads an installed
// module's. The answer is empty or three numbers of at most 65535.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process_info.h"

using namespace launcher;

namespace {

bool isVersionText(const std::string& text) {
    unsigned parts[3];
    char end;
    return std::sscanf(text.c_str(), "%5u.%5u.%5u%c", &parts[0], &parts[1], &parts[2], &end) == 3 &&
           parts[0] <= 0xFFFF && parts[1] <= 0xFFFF && parts[2] <= 0xFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fuzz_version_note-" + std::to_string(getpid()));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string version = fileVersionString(file.c_str());
    if (!version.empty() && !isVersionText(version)) {
        std::fprintf(stderr, "fuzz_version_note: \"%s\" is no version\n", version.c_str());
        std::abort();
    }
    return 0;
}
