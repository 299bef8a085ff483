#include "base/process_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace launcher;

namespace {

TEST(ProcessInfo, VersionTextFromTheFilesStamp) {
    const std::string dir = LAUNCHER_TEST_BINARY_DIR "/version_fixtures/";
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {"version_1_2_3_4.so", "1.2.3"}, {"version_2_0_0_0.so", "2.0.0"},
        {"version_1_2.so", "1.2.0"},     {"version_max.so", "65535.65535.65535"},
        {"version_too_big.so", ""},      {"version_letters.so", ""},
        {"version_five_parts.so", ""},   {"version_number.so", ""},
        {"version_absent.so", ""},       {"version_none.so", ""},
        {"no_such_file.so", ""},         {"", ""},  // a directory
    };
    for (const Case& c : cases)
        EXPECT_EQ(fileVersionString((dir + c.file).c_str()), c.expected) << c.file;
    EXPECT_EQ(fileVersionString(nullptr), "");
}

TEST(ProcessInfo, TheLauncherCarriesItsProjectVersion) {
    std::string version = fileVersionString(LAUNCHER_TEST_LAUNCHER_BINARY);
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(version, LAUNCHER_TEST_PROJECT_VERSION);
}

TEST(ProcessInfo, TextThatIsNotAnExecutableHasNoVersion) {
    std::string path = LAUNCHER_TEST_BINARY_DIR "/not_an_executable.so";
    std::ofstream(path) << "\x7f"
                           "ELF but nothing after it";
    EXPECT_EQ(fileVersionString(path.c_str()), "");
}

TEST(ProcessInfo, DirectoryIsCutAtTheLastSeparatorButNeverAtTheFirstCharacter) {
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/opt/app/launcher", "/opt/app"},
        {"/launcher", ""},
        {"launcher", ""},
        {"", ""},
        {"a/b/", "a/b"},
        {"//x", "/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(directoryOfPath(c.path, '/'), c.expected) << c.path;
    EXPECT_EQ(directoryOfPath("D:\\Apps\\L\\launcher.exe", '\\'), "D:\\Apps\\L");
}

}  // namespace
