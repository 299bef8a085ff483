#include "install/sha512_file.h"

#include <mbedtls/sha512.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#include "base/mutex.h"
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

// Pieces are gathered into chunks, which the hashing thread takes in order;
// at most kChunks are being filled or waiting at once.
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kChunks = 8;

class Sha512Stream::Hasher {
  public:
    Hasher() {
        mbedtls_sha512_init(&context_);
        try {
            for (auto& chunk : chunks_)
                chunk.reset(new unsigned char[kChunkBytes]);
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
            // No thread or no room for the chunks: add hashes in place.
        }
    }

    ~Hasher() {
        if (thread_.joinable()) {
            {
                MutexLock guard(mutex_);
                stopping_ = true;
            }
            changed_.signalAll();
            thread_.join();
        }
        mbedtls_sha512_free(&context_);
    }

    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // Only once the thread is idle is the context the caller's.
    bool restart() {
        drain();
        filled_ = 0;
        {
            MutexLock guard(mutex_);
            hashFailed_ = false;
        }
        return mbedtls_sha512_starts_ret(&context_, 0) == 0;
    }

    void add(const unsigned char* bytes, std::size_t count) {
        if (!thread_.joinable()) {
            hashHere(bytes, count);
            return;
        }
        while (count > 0) {
            if (filled_ == 0)
                waitForFreeChunk();
            std::size_t take = std::min(count, kChunkBytes - filled_);
            std::memcpy(chunks_[handed_ % kChunks].get() + filled_, bytes, take);
            filled_ += take;
            bytes += take;
            count -= take;
            if (filled_ == kChunkBytes)
                handOver();
        }
    }

    bool finish(unsigned char digest[kDigestBytes]) {
        if (filled_ != 0)
            handOver();
        drain();
        bool hashed;
        {
            MutexLock guard(mutex_);
            hashed = !hashFailed_;
        }
        return hashed && mbedtls_sha512_finish_ret(&context_, digest) == 0;
    }

  private:
    void hashHere(const unsigned char* bytes, std::size_t count) {
        if (mbedtls_sha512_update_ret(&context_, bytes, count) != 0) {
            MutexLock guard(mutex_);
            hashFailed_ = true;
        }
    }

    void waitForFreeChunk() {
        MutexLock guard(mutex_);
        while (queued_ - hashed_ == kChunks)
            changed_.wait(mutex_);
    }

    void handOver() {
        sizes_[handed_ % kChunks] = filled_;
        ++handed_;
        filled_ = 0;
        {
            MutexLock guard(mutex_);
            queued_ = handed_;
        }
        changed_.signalAll();
    }

    void drain() {
        if (!thread_.joinable())
            return;
        MutexLock guard(mutex_);
        while (hashed_ != queued_)
            changed_.wait(mutex_);
    }

    // The chunk a count names and its size were written before the count
    // was published under the mutex, and are not touched again until the
    // thread has counted the chunk hashed.
    void run() {
        for (;;) {
            std::size_t slot;
            {
                MutexLock guard(mutex_);
                while (!stopping_ && hashed_ == queued_)
                    changed_.wait(mutex_);
                if (stopping_)
                    return;
                slot = hashed_ % kChunks;
            }
            bool ok = mbedtls_sha512_update_ret(&context_, chunks_[slot].get(), sizes_[slot]) == 0;
            {
                MutexLock guard(mutex_);
                hashFailed_ = hashFailed_ || !ok;
                ++hashed_;
            }
            changed_.signalAll();
        }
    }

    mbedtls_sha512_context context_;
    std::unique_ptr<unsigned char[]> chunks_[kChunks];
    std::size_t sizes_[kChunks] = {};
    // The caller's own: chunks handed over, bytes in the one being filled.
    std::size_t handed_ = 0;
    std::size_t filled_ = 0;

    Mutex mutex_;
    CondVar changed_;
    std::size_t queued_ GUARDED_BY(mutex_) = 0;
    std::size_t hashed_ GUARDED_BY(mutex_) = 0;
    bool hashFailed_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

Sha512Stream::Sha512Stream() : hasher_(std::make_unique<Hasher>()) {
    restart();
}

Sha512Stream::~Sha512Stream() = default;

void Sha512Stream::restart() {
    failed_ = !hasher_->restart();
}

void Sha512Stream::add(const void* bytes, std::size_t count) {
    if (!failed_)
        hasher_->add(static_cast<const unsigned char*>(bytes), count);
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
    if (failed_ || !hasher_->finish(digest))
        return false;
    failed_ = true;  // finished: nothing more may be added
    return textMatches(hexText(digest), expected);
}

}  // namespace launcher
