#include "install/installed_check.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <fstream>
#include <memory>

#include "install/sha512_file.h"
#include "manifest/module_manifest.h"
#include "module_test_support.h"
#include "modules/module_name.h"

using namespace launcher;

namespace {

void useManifest(const std::string& latest, const std::string& sha512d) {
    Json::Value manifest;
    manifest["m"]["latest"] = latest;
    manifest["m"]["versions"][latest]["sha512d"] = sha512d;
    publishManifest(std::make_shared<const Json::Value>(manifest));
}

TEST(InstalledCheck, ExistenceThenVersionTextThenDigest) {
    const std::string fixtures = LAUNCHER_TEST_BINARY_DIR "/version_fixtures/";
    const std::string v1234 = fixtures + "version_1_2_3_4.so";
    struct Case {
        const char* what;
        std::string file;  // installed as m.so; empty: nothing, "dir": a directory
        std::string latest;
        bool digestOfFile;
        InstalledState expected;
    } cases[] = {
        {"missing", "", "1.2.3", true, InstalledState::NotInstalled},
        {"a directory named like the library", "dir", "1.2.3", true, InstalledState::OtherVersion},
        {"no version stamp", fixtures + "version_none.so", "1.2.3", true,
         InstalledState::OtherVersion},
        {"fourth number ignored", v1234, "1.2.3", true, InstalledState::Installed},
        {"1.2 is not 1.2.0", fixtures + "version_1_2.so", "1.2", true,
         InstalledState::OtherVersion},
        {"newer than latest", v1234, "1.2.2", true, InstalledState::OtherVersion},
        {"other bytes", v1234, "1.2.3", false, InstalledState::DigestMismatch},
        {"no latest, no stamp, no digest", fixtures + "version_none.so", "", false,
         InstalledState::DigestMismatch},
    };
    for (const Case& c : cases) {
        auto dir = useFreshModulesDirectory("installed");
        std::string digest = "0" + std::string(127, 'f');
        if (c.file == "dir") {
            std::filesystem::create_directory(dir / "m.so");
        } else if (!c.file.empty()) {
            installModuleAs(dir, c.file, "m");
            if (c.digestOfFile)
                digest = sha512Text((dir / "m.so").c_str());
        }
        useManifest(c.latest, digest);
        EXPECT_EQ(checkInstalledModule("m"), c.expected) << c.what;
    }
}

TEST(ModuleName, NamesThatCouldChangeAPathAreRefused) {
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"echo", true},
        {"Echo-2_x.y", true},
        {"12", true},
        {"\xC3\xA9t\xC3\xA9", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../echo", false},
        {"a/b", false},
        {"a\\b", false},
        {"C:echo", false},
        {"echo:stream", false},
        {std::string("\0echo", 5), false},
        {std::string("echo\0x", 6), false},
        {"echo\n", false},
        {"echo\x7f", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isSafeModuleName(c.name), c.safe) << c.name;
}

}  // namespace
