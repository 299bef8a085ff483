// The POSIX platform layer's calls whose faults the install path and the
// identity store would not show.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "scratch_files.h"

namespace {

using namespace launcher;
namespace fs = std::filesystem;

TEST(PlatformFiles, RemovingATreeTakesAwayItsLinksButNeverWhatTheyReach) {
    ScratchDirectory scratch;
    writeFile(scratch / "outside" / "keep.txt", "kept");
    writeFile(scratch / "tree" / "sub" / "file", "x");
    fs::create_directory_symlink(scratch / "outside", scratch / "tree" / "sub" / "to-directory");
    fs::create_symlink(scratch / "outside" / "keep.txt", scratch / "tree" / "to-file");
    fs::create_directory_symlink(scratch / "outside", scratch / "top-link");

    EXPECT_TRUE(platform::removeTree((scratch / "tree").c_str()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "tree")));
    EXPECT_TRUE(platform::removeTree((scratch / "top-link").c_str())) << "a link given itself";
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "top-link")));
    EXPECT_EQ(contentsBelow(scratch / "outside"), (DirectoryContents{{"keep.txt", "kept"}}));
    EXPECT_TRUE(platform::removeTree((scratch / "missing").c_str())) << "nothing there is done";
}

TEST(PlatformFiles, ASecretFileIsReadWhole) {
    ScratchDirectory scratch;
    const std::string path = scratch / "secret";
    const std::string secret = noise(10000, 7);  // more than any one read
    ASSERT_TRUE(platform::writeSecretFile(path.c_str(), secret));
    std::string read = "what the text held before";
    ASSERT_TRUE(platform::readSecretFile(path.c_str(), read));
    EXPECT_EQ(read, secret);

    fs::permissions(path, fs::perms::group_read, fs::perm_options::add);
    EXPECT_FALSE(platform::readSecretFile(path.c_str(), read)) << "others may read it";
    EXPECT_TRUE(read.empty()) << "a refused read leaves nothing of the file or the old text";
}

}  // namespace
