#include "net/http_transfer.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/diagnostic_log.h"
#include "build_settings.h"
#include "platform/file_calls.h"
#include "platform/platform.h"

namespace launcher {

namespace {

constexpr char vendorCaPem[] = LAUNCHER_VENDOR_CA_PEM;

std::atomic<long> connectSeconds{kDefaultTransferLimits.connectSeconds};
std::atomic<long> stallSeconds{kDefaultTransferLimits.stallSeconds};

TransferLimits transferLimits() {
    return {connectSeconds, stallSeconds};
}

// Empty when the HTTP library is usable, else why not. Asked once: the
// library is loaded once and never changes under us.
const std::string& libraryRefusal() {
    static const std::string refusal = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return std::string("the HTTP library cannot be loaded or initialised");
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info == nullptr || info->version_num < kMinimumCurlVersion) {
            std::string found = info != nullptr && info->version != nullptr ? info->version : "?";
            std::string refusal = "the HTTP library is version " + found + ", older than " +
                                  kMinimumCurlVersionText + "; no transfer runs with it";
            logDiagnostic("transfers: " + refusal);
            return refusal;
        }
        return std::string();
    }();
    return refusal;
}

// One transfer's handle with its error text; the handle is released at the
// end of the scope.
class Transfer {
  public:
    Transfer() {
        // The library's implicit initialisation inside the first handle is
        // not safe against two threads making their first handles at once;
        // the static in libraryRefusal is.
        error_ = libraryRefusal();
        if (error_.empty())
            handle_ = curl_easy_init();
        if (handle_ == nullptr && error_.empty())
            error_ = "no transfer handle";
        errorBuffer_[0] = '\0';
        if (handle_ != nullptr)
            set(CURLOPT_ERRORBUFFER, errorBuffer_);
    }
    ~Transfer() {
        if (handle_ != nullptr)
            curl_easy_cleanup(handle_);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() const { return handle_; }
    bool usable() const { return handle_ != nullptr && error_.empty(); }
    const std::string& error() const { return error_; }
    void fail(std::string why) {
        if (error_.empty())
            error_ = std::move(why);
    }
    // After perform: a reason of our own says more than the library's
    // "write error" that it caused.
    void failBecause(std::string why) {
        if (performed_)
            error_ = std::move(why);
    }
    bool performed() const { return performed_; }

    // Every option matters (the allowed schemes, the CA, the limits): one
    // that is refused fails the whole transfer rather than run without it.
    template <typename Value>
    void set(CURLoption option, Value value) {
        if (!error_.empty())
            return;
        if (CURLcode code = curl_easy_setopt(handle_, option, value); code != CURLE_OK)
            error_ = "the HTTP library refused option " + std::to_string(option) + " (error " +
                     std::to_string(code) + ")";
    }

    // Runs the transfer; the final status, or 0 when no answer came.
    long perform() {
        if (!usable())
            return 0;
        CURLcode code = curl_easy_perform(handle_);
        performed_ = true;
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK)
            fail(errorBuffer_[0] != '\0' ? std::string(errorBuffer_)
                                         : "transfer error " + std::to_string(code));
        return status;
    }

  private:
    CURL* handle_ = nullptr;
    std::string error_;
    bool performed_ = false;
    char errorBuffer_[CURL_ERROR_SIZE];
};

void setCommonOptions(Transfer& transfer, const char* url, const char* protocols) {
    transfer.set(CURLOPT_URL, url);
    transfer.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    transfer.set(CURLOPT_FOLLOWLOCATION, 1L);
    transfer.set(CURLOPT_MAXREDIRS, 3L);
    // A server that stops answering must not hold the transfer, and with it
    // an install or the manifest fetch, for ever.
    TransferLimits limits = transferLimits();
    transfer.set(CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
    transfer.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    transfer.set(CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    // A redirect must not leave the allowed schemes either: whoever could
    // answer a plain-http request would otherwise choose what we fetch.
    transfer.set(CURLOPT_PROTOCOLS_STR, protocols);
    transfer.set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if constexpr (sizeof vendorCaPem > 1) {
        // Only the blob's description is copied; the PEM itself lives as long
        // as the process.
        curl_blob blob{const_cast<char*>(vendorCaPem), sizeof vendorCaPem - 1, CURL_BLOB_NOCOPY};
        transfer.set(CURLOPT_CAINFO_BLOB, &blob);
    }
}

// After the transfer ran: an unexpected final status is the reason, when
// there was one; otherwise the library's own words stand.
void checkStatus(Transfer& transfer, long status, bool acceptable) {
    if (acceptable || !transfer.performed())
        return;
    if (status != 0)
        transfer.failBecause("HTTP status " + std::to_string(status));
    else
        transfer.fail("no answer");
}

struct ReplyTarget {
    ResponseBuffer* buffer;
    bool tooLong = false;
};

// Write function of fetchToMemory: appends to the ResponseBuffer in user.
std::size_t appendToBuffer(char* data, std::size_t size, std::size_t count, void* user) {
    std::size_t n = size * count;
    auto* target = static_cast<ReplyTarget*>(user);
    ResponseBuffer* buffer = target->buffer;
    if (buffer == nullptr || n == 0)
        return n;
    if (n > kMaxReplyBytes - buffer->length) {
        target->tooLong = true;
        return n + 1;  // any other count ends the transfer
    }
    void* grown = std::realloc(buffer->bytes, std::size_t{buffer->length} + n);
    if (grown == nullptr)
        return n + 1;
    buffer->bytes = static_cast<char*>(grown);
    std::memcpy(buffer->bytes + buffer->length, data, n);
    buffer->length += static_cast<std::uint32_t>(n);
    return n;
}

// One download's file and the rules its body is written by.
struct FileTarget {
    CURL* handle;
    const char* path;
    platform::OpenFile file;
    std::int64_t base;  // bytes in the file before this body
    std::int64_t written = 0;
    std::int64_t maxSize;
    bool bodyChecked = false;
    bool tooLarge = false;
    bool restarted = false;
    bool fileFailed = false;
    DownloadProgress progress = nullptr;
    DownloadWritten observer = nullptr;
    void* progressData = nullptr;
};

// A new download never reuses what is at path: a link or a file someone else
// put there is removed, and the new file is created exclusively.
platform::OpenFile startFile(const char* path) {
    platform::fileCalls().deleteFile(path);
    return platform::fileCalls().createNewFile(path);
}

// Decides, at the first bytes of the final answer's body, whether and where
// they go: a 206 continues the file, a 200 starts it again, anything else is
// an error page that is no part of the archive.
bool acceptBody(FileTarget& target) {
    long status = 0;
    curl_easy_getinfo(target.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200 && target.base != 0) {
        platform::fileCalls().closeFile(target.file);
        target.file = startFile(target.path);
        target.base = 0;
        target.restarted = true;
        if (target.file == platform::kNoFile) {
            target.fileFailed = true;
            return false;
        }
    } else if (status != 206 && status != 200) {
        return false;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(target.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > target.maxSize - target.base) {
        target.tooLarge = true;
        return false;
    }
    target.bodyChecked = true;
    return true;
}

std::size_t writeToTarget(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = size * count;
    auto* target = static_cast<FileTarget*>(user);
    if (!target->bodyChecked && !acceptBody(*target))
        return 0;
    if (static_cast<std::int64_t>(n) > target->maxSize - target->base - target->written) {
        target->tooLarge = true;
        return 0;
    }
    if (!platform::fileCalls().writeToFile(target->file, data, n)) {
        target->fileFailed = true;
        return 0;
    }
    if (target->observer != nullptr)
        target->observer(target->progressData, target->base + target->written, data, n);
    target->written += static_cast<std::int64_t>(n);
    return n;
}

int reportProgress(void* user, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t) {
    auto* target = static_cast<FileTarget*>(user);
    // Before the body is accepted the counts may belong to an error page.
    if (!target->bodyChecked)
        return 0;
    return target->progress(target->progressData, target->base + received, target->base + expected);
}

}  // namespace

void setTransferLimits(TransferLimits limits) {
    connectSeconds = limits.connectSeconds;
    stallSeconds = limits.stallSeconds;
}

int fetchToMemory(const char* url, ResponseBuffer* buffer, long timeoutSeconds,
                  std::string* error) {
    Transfer transfer;
    ReplyTarget target{buffer};
    if (transfer.handle() != nullptr) {
        setCommonOptions(transfer, url, "https");
        transfer.set(CURLOPT_WRITEDATA, &target);
        transfer.set(CURLOPT_WRITEFUNCTION, appendToBuffer);
        transfer.set(CURLOPT_TIMEOUT, timeoutSeconds);
    }
    long status = transfer.perform();
    checkStatus(transfer, status, status == 200);
    if (target.tooLong)
        transfer.failBecause("the reply is longer than " + std::to_string(kMaxReplyBytes) +
                             " bytes");
    if (error != nullptr)
        *error = transfer.error();
    return transfer.error().empty() ? 0 : 1;
}

int downloadToFile(const char* url, const char* path, std::int64_t resumeOffset,
                   std::int64_t maxSize, DownloadProgress progress, void* progressData,
                   DownloadOutcome* outcome, DownloadWritten written) {
    DownloadOutcome result;
    Transfer transfer;
    platform::OpenFile file = platform::kNoFile;
    if (transfer.usable()) {
        file = resumeOffset != 0 ? platform::fileCalls().openFileForAppend(path) : startFile(path);
        if (file == platform::kNoFile)
            transfer.fail(std::string("cannot open ") + path + " for writing");
    }
    FileTarget target{transfer.handle(), path, file, resumeOffset, 0, maxSize};
    target.progress = progress;
    target.observer = written;
    target.progressData = progressData;
    if (transfer.usable()) {
        setCommonOptions(transfer, url, "http,https");
        // A plain range, not the library's resume: a server that ignores it
        // and sends the whole body then starts the file again, rather than
        // failing every resume for ever.
        if (resumeOffset != 0)
            transfer.set(CURLOPT_RANGE, (std::to_string(resumeOffset) + "-").c_str());
        transfer.set(CURLOPT_WRITEDATA, &target);
        transfer.set(CURLOPT_WRITEFUNCTION, writeToTarget);
        if (progress != nullptr) {
            transfer.set(CURLOPT_NOPROGRESS, 0L);
            transfer.set(CURLOPT_XFERINFODATA, &target);
            transfer.set(CURLOPT_XFERINFOFUNCTION, reportProgress);
        }
    }
    result.status = transfer.perform();
    // A 200 without a body to a range request: the file is the empty body.
    if (transfer.error().empty() && result.status == 200 && target.base != 0) {
        platform::fileCalls().closeFile(target.file);
        target.file = startFile(path);
        target.restarted = true;
    }
    if (target.file != platform::kNoFile && !platform::fileCalls().closeFile(target.file))
        target.fileFailed = true;
    checkStatus(transfer, result.status, result.status == 200 || result.status == 206);
    if (target.tooLarge)
        transfer.failBecause("longer than the " + std::to_string(maxSize) + " bytes allowed");
    else if (target.fileFailed)
        transfer.failBecause(std::string("writing ") + path + " failed");
    result.tooLarge = target.tooLarge;
    result.restarted = target.restarted;
    result.error = transfer.error();
    if (outcome != nullptr)
        *outcome = result;
    return result.error.empty() ? 0 : 1;
}

}  // namespace launcher
