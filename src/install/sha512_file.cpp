#include "install/sha512_file.h"

#include <mbedtls/sha512.h>

#include <cstring>

#include "platform/file_calls.h"

namespace launcher {

namespace {

constexpr std::size_t kReadBlock = 4096;
constexpr std::size_t kDigestBytes = 64;
constexpr std::size_t kDigestTextLength = 2 * kDigestBytes;

int digestFile(const platform::FileCalls& files, platform::OpenFile file,
               mbedtls_sha512_context* context, unsigned char digest[64]) {
    int result = mbedtls_sha512_starts_ret(context, 0);
    if (result != 0)
        return result;
    unsigned char block[kReadBlock];
    for (;;) {
        std::int64_t got = files.readFromFile(file, block, sizeof block);
        if (got < 0)
            return kSha512ReadFailed;
        if (got == 0)
            break;
        result = mbedtls_sha512_update_ret(context, block, static_cast<std::size_t>(got));
        if (result != 0)
            return result;
    }
    return mbedtls_sha512_finish_ret(context, digest);
}

}  // namespace

int sha512File(const char* path, unsigned char digest[64]) {
    const platform::FileCalls& files = platform::fileCalls();
    platform::OpenFile file = files.openFileForReading(path);
    if (file == platform::kNoFile)
        return kSha512OpenFailed;
    mbedtls_sha512_context context;
    mbedtls_sha512_init(&context);
    int result = digestFile(files, file, &context, digest);
    mbedtls_sha512_free(&context);
    files.closeFile(file);
    return result;
}

namespace {

std::string hexText(const unsigned char digest[kDigestBytes]) {
    static const char kHex[] = "0123456789abcdef";
    std::string text(kDigestTextLength, '0');
    for (std::size_t i = 0; i < kDigestBytes; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return text;
}

// strnlen first: a short expected text must not be read past its end.
bool textMatches(const std::string& text, const char* expected) {
    return expected != nullptr && !text.empty() &&
           strnlen(expected, kDigestTextLength) == kDigestTextLength &&
           std::memcmp(text.data(), expected, kDigestTextLength) == 0;
}

}  // namespace

std::string sha512Text(const char* path) {
    unsigned char digest[kDigestBytes] = {};
    if (sha512File(path, digest) != 0)
        return {};
    return hexText(digest);
}

bool fileMatchesSha512(const char* path, const char* expected) {
    return expected != nullptr && textMatches(sha512Text(path), expected);
}

Sha512Stream::Sha512Stream() {
    mbedtls_sha512_init(&context_);
    restart();
}

Sha512Stream::~Sha512Stream() {
    mbedtls_sha512_free(&context_);
}

void Sha512Stream::restart() {
    failed_ = mbedtls_sha512_starts_ret(&context_, 0) != 0;
}

void Sha512Stream::add(const void* bytes, std::size_t count) {
    if (!failed_ &&
        mbedtls_sha512_update_ret(&context_, static_cast<const unsigned char*>(bytes), count) != 0)
        failed_ = true;
}

bool Sha512Stream::addFilePrefix(const char* path, std::int64_t length) {
    const platform::FileCalls& files = platform::fileCalls();
    platform::OpenFile file = files.openFileForReading(path);
    unsigned char block[kReadBlock];
    while (file != platform::kNoFile && length > 0 && !failed_) {
        std::size_t want = length < static_cast<std::int64_t>(sizeof block)
                               ? static_cast<std::size_t>(length)
                               : sizeof block;
        std::int64_t got = files.readFromFile(file, block, want);
        if (got <= 0)
            break;
        add(block, static_cast<std::size_t>(got));
        length -= got;
    }
    if (file != platform::kNoFile)
        files.closeFile(file);
    failed_ = failed_ || length != 0;
    return !failed_;
}

bool Sha512Stream::matches(const char* expected) {
    unsigned char digest[kDigestBytes] = {};
    if (failed_ || mbedtls_sha512_finish_ret(&context_, digest) != 0)
        return false;
    failed_ = true;  // finished: nothing more may be added
    return textMatches(hexText(digest), expected);
}

}  // namespace launcher
