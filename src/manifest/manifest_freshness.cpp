#include "manifest/manifest_freshness.h"

#include <atomic>
#include <ctime>
#include <limits>

namespace launcher {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

constinit std::atomic<std::int64_t> expiry{kNever};

}  // namespace

void setManifestExpiry(std::int64_t expires) {
    expiry = expires;
}

bool manifestExpired(std::int64_t now) {
    return now >= expiry.load();
}

bool manifestExpiredNow() {
    return manifestExpired(static_cast<std::int64_t>(std::time(nullptr)));
}

void clearManifestExpiry() {
    expiry = kNever;
}

}  // namespace launcher
