#include "install/sha512_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "scratch_files.h"

using namespace launcher;

namespace {

const char kEmptyDigest[] =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";

// The digest text of an independent implementation.
std::string sha512sumOf(const std::filesystem::path& path) {
    return output("sha512sum " + quoted(path.string())).substr(0, 128);
}

TEST(Sha512File, EmptyFileGivesTheDigestOfZeroBytes) {
    ScratchDirectory scratch;
    writeFile(scratch / "empty", "");
    unsigned char digest[64];
    ASSERT_EQ(sha512File((scratch / "empty").c_str(), digest), 0);
    EXPECT_EQ(digest[0], 0xcf);
    EXPECT_EQ(digest[63], 0x3e);
    EXPECT_TRUE(fileMatchesSha512((scratch / "empty").c_str(), kEmptyDigest));
}

TEST(Sha512File, AgreesWithSha512sumAroundTheReadBlock) {
    ScratchDirectory scratch;
    for (std::size_t size : {1u, 4095u, 4096u, 3u * 4096u, 3u * 4096u + 1u, 100000u}) {
        auto path = scratch / ("f" + std::to_string(size));
        writeFile(path, noise(size, static_cast<unsigned>(size)));
        std::string expected = sha512sumOf(path);
        ASSERT_EQ(expected.size(), 128u) << "sha512sum missing?";
        EXPECT_TRUE(fileMatchesSha512(path.c_str(), expected.c_str())) << size;
    }
}

// A download's digest: the part kept from before read from the file, the
// rest added as it arrives, in pieces of any size; a restart forgets both.
TEST(Sha512File, AStreamAgreesWithTheWholeFile) {
    ScratchDirectory scratch;
    auto path = scratch / "archive";
    const std::string bytes = noise(3 * 4096 + 17, 5);
    writeFile(path, bytes);
    const std::string expected = sha512sumOf(path);
    struct Case {
        std::int64_t kept;
        std::size_t piece;
    } cases[] = {{0, 1000}, {4096, 1}, {5000, 16384}, {100, 7}};
    for (const Case& c : cases) {
        Sha512Stream stream;
        stream.add("junk before a restart", 21);
        stream.restart();
        ASSERT_TRUE(stream.addFilePrefix(path.c_str(), c.kept));
        for (std::size_t at = static_cast<std::size_t>(c.kept); at < bytes.size(); at += c.piece)
            stream.add(bytes.data() + at, std::min(c.piece, bytes.size() - at));
        EXPECT_TRUE(stream.matches(expected.c_str())) << c.kept << " " << c.piece;
    }

    // A piece missing, a prefix longer than the file, or a second look.
    Sha512Stream shortOne;
    shortOne.add(bytes.data(), bytes.size() - 1);
    EXPECT_FALSE(shortOne.matches(expected.c_str()));
    Sha512Stream tooLong;
    EXPECT_FALSE(tooLong.addFilePrefix(path.c_str(), static_cast<std::int64_t>(bytes.size()) + 1));
    tooLong.add(bytes.data(), 0);
    EXPECT_FALSE(tooLong.matches(expected.c_str()));
    Sha512Stream twice;
    twice.add(bytes.data(), bytes.size());
    EXPECT_TRUE(twice.matches(expected.c_str()));
    EXPECT_FALSE(twice.matches(expected.c_str()));
}

// More than the stream keeps waiting at once, in pieces that straddle its
// chunks, after a restart that comes while junk is still being hashed.
TEST(Sha512File, AStreamOfManyMiBAgreesWithTheWholeFile) {
    ScratchDirectory scratch;
    auto path = scratch / "archive";
    const std::string bytes = noise(5 * 1024 * 1024 + 3, 11);
    writeFile(path, bytes);
    const std::string expected = sha512sumOf(path);
    const std::string junk = noise(3 * 1024 * 1024, 12);
    struct Case {
        std::int64_t kept;
        std::size_t piece;
    } cases[] = {{0, 16391}, {4 * 1024 * 1024 + 1, 65536}, {0, 1 << 20}};
    for (const Case& c : cases) {
        Sha512Stream stream;
        stream.add(junk.data(), junk.size());
        stream.restart();
        ASSERT_TRUE(stream.addFilePrefix(path.c_str(), c.kept));
        for (std::size_t at = static_cast<std::size_t>(c.kept); at < bytes.size(); at += c.piece)
            stream.add(bytes.data() + at, std::min(c.piece, bytes.size() - at));
        EXPECT_TRUE(stream.matches(expected.c_str())) << c.kept << " " << c.piece;
    }
}

TEST(Sha512File, ComparesExactlyTheFirst128LowercaseCharacters) {
    ScratchDirectory scratch;
    auto path = scratch / "data";
    writeFile(path, noise(2 * 4096, 7));
    const std::string digest = sha512sumOf(path);
    ASSERT_EQ(digest.size(), 128u);

    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_NE(upper, digest);
    std::string lastWrong = digest;
    lastWrong[127] = lastWrong[127] == '0' ? '1' : '0';

    struct Case {
        std::string expected;
        bool matches;
    } cases[] = {
        {digest, true},        {digest + "0123 anything after", true},
        {upper, false},        {digest.substr(0, 127), false},
        {"", false},           {lastWrong, false},
        {kEmptyDigest, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fileMatchesSha512(path.c_str(), c.expected.c_str()), c.matches) << c.expected;
    EXPECT_FALSE(fileMatchesSha512(path.c_str(), nullptr));
}

// Only a regular file itself has a digest: a link to one has none, and
// neither has a directory or a missing path.
TEST(Sha512File, OnlyARegularFileItselfHasADigest) {
    ScratchDirectory scratch;
    writeFile(scratch / "empty", "");
    std::filesystem::create_symlink(scratch / "empty", scratch / "link");
    for (const char* name : {"", "missing", "link"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path path = *name == '\0' ? scratch.path() : scratch / name;
        unsigned char digest[64];
        EXPECT_EQ(sha512File(path.c_str(), digest), kSha512OpenFailed);
        EXPECT_FALSE(fileMatchesSha512(path.c_str(), kEmptyDigest));
        Sha512Stream stream;
        EXPECT_FALSE(stream.addFilePrefix(path.c_str(), 1));
    }
    EXPECT_TRUE(fileMatchesSha512((scratch / "empty").c_str(), kEmptyDigest));
}

}  // namespace
