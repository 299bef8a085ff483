// A private modules directory per test, filled with copies of built modules
// under the names a test wants.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/process_info.h"
#include "modules/module_loader.h"
#include "modules/module_loader_test_hooks.h"
#include "modules/module_store.h"

// Each test module's record of its calls, defined by the tests that read it.
struct TestModuleCalls;

namespace launcher {

inline std::filesystem::path useFreshModulesDirectory(const std::string& test) {
    auto dir = std::filesystem::path(LAUNCHER_TEST_BINARY_DIR) / "module_dirs" /
               (test + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    useModulesDirectory(dir.string());
    forgetLoadedModules();
    return dir;
}

// Copies (never links: a copy is a separate library with its own state).
inline void installModuleAs(const std::filesystem::path& dir, const std::string& builtFile,
                            const std::string& name) {
    std::filesystem::copy_file(builtFile, dir / (name + ".so"),
                               std::filesystem::copy_options::overwrite_existing);
}

inline std::string testModule(const std::string& kind) {
    return std::string(LAUNCHER_TEST_MODULES_DIR "/") + kind + ".so";
}

inline std::string exampleModule(const std::string& name) {
    return std::string(LAUNCHER_EXAMPLE_MODULES_DIR "/") + name + ".so";
}

// The call counters of a loaded (or still open) test module.
inline TestModuleCalls* callsOf(const std::string& name) {
    return reinterpret_cast<TestModuleCalls* (*)()>(findModuleExport(name, "testModuleCalls"))();
}

}  // namespace launcher
