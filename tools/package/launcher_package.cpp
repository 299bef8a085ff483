// Publishes module libraries for the launcher: packs each into a 7z archive
// and adds it to the manifest as the module's latest version, keeping the
// versions already listed.
//
// Usage: launcher_package --manifest FILE --archives DIR --base-url URL
//                         [--extra FILE]... LIBRARY...
//
// A library's module name is its file name without the extension; its version
// is the version stamped into it (the launcher compares the two): a Windows
// DLL's version resource or a shared library's version note, so that one
// build machine publishes modules for either system. Each archive
// holds the library (and the --extra files) at its top level and is named
// NAME-VERSION.7z; its address in the manifest is BASE-URL/NAME-VERSION.7z.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/process_info.h"
#include "install/extract_archive.h"
#include "install/sha512_file.h"
#include "modules/module_name.h"
#include "pe_version.h"

using namespace launcher;

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string manifest;
    std::string archives;
    std::string baseUrl;
    std::vector<std::string> extras;
    std::vector<std::string> libraries;
};

int usage() {
    std::fprintf(stderr,
                 "usage: launcher_package --manifest FILE --archives DIR --base-url URL "
                 "[--extra FILE]... LIBRARY...\n");
    return 2;
}

bool parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--manifest") {
            if (!value(options.manifest))
                return false;
        } else if (arg == "--archives") {
            if (!value(options.archives))
                return false;
        } else if (arg == "--base-url") {
            if (!value(options.baseUrl))
                return false;
        } else if (arg == "--extra") {
            if (!value(options.extras.emplace_back()))
                return false;
        } else if (arg.starts_with("--")) {
            return false;
        } else {
            options.libraries.push_back(arg);
        }
    }
    return !options.manifest.empty() && !options.archives.empty() && !options.baseUrl.empty() &&
           !options.libraries.empty();
}

// Runs 7zz without a shell: archive, then the files to pack, from directory.
bool pack(const std::string& archive, const fs::path& directory,
          const std::vector<std::string>& files) {
    std::vector<std::string> args{"7zz", "a", "-bd", "-bso0", "-bsp0", "-y", archive};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t child;
    int rc = posix_spawnp(&child, "7zz", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool readManifest(const std::string& path, Json::Value& manifest) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        manifest = Json::Value(Json::objectValue);
        return true;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parseJsonText(text.str(), manifest) && manifest.isObject();
}

// "major.minor.build", as the launcher on the library's system reads it.
std::string libraryVersion(const fs::path& library) {
    if (!isWindowsImage(library.string()))
        return fileVersionString(library.c_str());
    std::uint16_t parts[4];
    if (!readWindowsImageVersion(library.string(), parts))
        return {};
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]);
}

// One library: checks, archive, manifest record. Empty on success.
std::string publish(const Options& options, const std::string& library, Json::Value& manifest) {
    fs::path libraryPath = fs::absolute(library);
    std::string name = libraryPath.stem().string();
    if (!isSafeModuleName(name))
        return "the launcher would refuse the module name '" + name + "'";
    if (!fs::is_regular_file(libraryPath))
        return "no such library " + library;
    std::string version = libraryVersion(libraryPath);
    if (version.empty())
        return library + " carries no version stamp";
    const Json::Value& entry = manifest[name];
    if (!entry.isNull() && !entry.isObject())
        return "the manifest entry of " + name + " is not an object";

    // The archive's top level holds exactly the library and the extras.
    fs::path stage =
        fs::temp_directory_path() / ("launcher-package-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(stage);
    fs::create_directories(stage);
    std::vector<std::string> files{libraryPath.filename().string()};
    fs::copy_file(libraryPath, stage / files[0]);
    for (const std::string& extra : options.extras) {
        fs::path from = fs::absolute(extra);
        files.push_back(from.filename().string());
        fs::copy(from, stage / from.filename(), fs::copy_options::recursive);
    }
    std::string archiveName = name + "-" + version + ".7z";
    fs::path archive = fs::absolute(options.archives) / archiveName;
    fs::create_directories(archive.parent_path());
    fs::remove(archive);
    bool packed = pack(archive.string(), stage, files);
    fs::remove_all(stage);
    if (!packed)
        return "7zz could not pack " + archive.string();
    // Whatever this 7zz chose, the launcher must be able to unpack it.
    if (int status = checkArchiveMethods(archive.c_str()); status != kExtractOk) {
        fs::remove(archive);
        return archive.string() + " uses a packing method the launcher cannot unpack (error " +
               std::to_string(status) + ")";
    }

    std::string url = options.baseUrl;
    if (!url.ends_with('/'))
        url += '/';
    Json::Value& record = manifest[name]["versions"][version];
    record = Json::Value(Json::objectValue);
    record["install"] = url + archiveName;
    record["size"] = Json::Int64(fs::file_size(archive));
    record["sha512e"] = sha512Text(archive.c_str());
    // The digest reads no link: a library given by a link is hashed where it lies.
    record["sha512d"] = sha512Text(fs::canonical(libraryPath).c_str());
    manifest[name]["latest"] = version;
    std::printf("%s %s -> %s\n", name.c_str(), version.c_str(), archive.c_str());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, options))
        return usage();
    Json::Value manifest;
    if (!readManifest(options.manifest, manifest)) {
        std::fprintf(stderr, "%s is not a manifest the launcher can read\n",
                     options.manifest.c_str());
        return 1;
    }
    try {
        for (const std::string& library : options.libraries) {
            std::string error = publish(options, library, manifest);
            if (!error.empty()) {
                std::fprintf(stderr, "launcher_package: %s\n", error.c_str());
                return 1;
            }
        }
        // Written whole, then moved into place: a reader never sees half.
        fs::path target = options.manifest;
        if (target.has_parent_path())
            fs::create_directories(target.parent_path());
        fs::path temporary = target.string() + ".new";
        std::ofstream(temporary, std::ios::binary | std::ios::trunc) << toJsonText(manifest);
        fs::rename(temporary, target);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "launcher_package: %s\n", e.what());
        return 1;
    }
    return 0;
}
