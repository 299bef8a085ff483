// SHA-512 digests of files, compared as lowercase hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace launcher {

// sha512File results other than 0 and the digest library's (negative) codes.
constexpr int kSha512OpenFailed = 1;
constexpr int kSha512ReadFailed = 2;

// Digest of the whole file at path into digest[64]. 0 on success,
// kSha512OpenFailed (nothing there, or a link or anything else but a regular
// file: nothing is read through a link) or kSha512ReadFailed, or the digest
// library's error code. Memory use is fixed whatever the file's size.
int sha512File(const char* path, unsigned char digest[64]);

// The file's digest as 128 lowercase hexadecimal characters; empty when it
// cannot be read.
std::string sha512Text(const char* path);

// True when the file's digest text (128 lowercase hexadecimal characters)
// equals the first 128 characters of expected; characters after those are
// not looked at. An unreadable file or a null expected text never matches.
bool fileMatchesSha512(const char* path, const char* expected);

// A digest taken piece by piece, as a download arrives, so the file need not
// be read again. The hashing runs on a thread of its own, behind the caller:
// add copies the piece and returns, unless a few MiB already wait to be
// hashed, so a download goes on receiving meanwhile. Without that thread it
// hashes each piece in add. Used by one thread at a time.
class Sha512Stream {
  public:
    Sha512Stream();
    ~Sha512Stream();
    Sha512Stream(const Sha512Stream&) = delete;
    Sha512Stream& operator=(const Sha512Stream&) = delete;

    // Forgets everything added so far.
    void restart();
    void add(const void* bytes, std::size_t count);
    // Adds the first length bytes of the file at path; false (and the stream
    // unusable) when they cannot all be read.
    bool addFilePrefix(const char* path, std::int64_t length);
    // What fileMatchesSha512 says of a file holding the bytes added so far.
    bool matches(const char* expected);

  private:
    class Hasher;
    std::unique_ptr<Hasher> hasher_;
    bool failed_ = false;
};

}  // namespace launcher
