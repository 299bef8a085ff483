#include "manifest/module_manifest.h"

#include <mutex>
#include <utility>

namespace {

struct PublishedManifest {
    std::mutex mutex;
    std::shared_ptr<const Json::Value> document = std::make_shared<const Json::Value>();
};

// Never destroyed: a detached fetch may still publish while the process ends.
PublishedManifest& published() {
    static auto* instance = new PublishedManifest;
    return *instance;
}

}  // namespace

std::shared_ptr<const Json::Value> currentManifest() {
    PublishedManifest& p = published();
    std::lock_guard lock(p.mutex);
    return p.document;
}

void publishManifest(std::shared_ptr<const Json::Value> document) {
    if (document == nullptr)
        document = std::make_shared<const Json::Value>();
    PublishedManifest& p = published();
    std::lock_guard lock(p.mutex);
    // The old document goes with the parameter, after the lock is released.
    p.document.swap(document);
}
