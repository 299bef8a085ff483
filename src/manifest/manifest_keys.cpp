#include "manifest/manifest_keys.h"

#include "base/patchable_block.h"
#include "build_settings.h"

namespace launcher {

// The keys sit after a marker in a block of fixed size, so that a copy of the
// executable can be given other keys without a build of its own (the
// end-to-end tests give each test copy throwaway keys). Volatile: the compiler
// must read what the file holds, not what the build wrote there.
struct ManifestKeyBlock {
    char marker[32];
    char pem[8192];
};
extern const volatile ManifestKeyBlock manifestKeyBlock;
const volatile ManifestKeyBlock manifestKeyBlock = {"launcher manifest public keys:",
                                                    LAUNCHER_MANIFEST_KEYS_PEM};

namespace {

constexpr char kEnd[] = "-----END PUBLIC KEY-----";

}  // namespace

std::vector<std::string> manifestPublicKeys() {
    std::string text = patchableBlockText(manifestKeyBlock.pem, sizeof manifestKeyBlock.pem);
    std::vector<std::string> keys;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find(kEnd, start);
        if (end == std::string::npos)
            break;
        end += sizeof kEnd - 1;
        keys.push_back(text.substr(start, end - start) + "\n");
        start = end;
    }
    return keys;
}

}  // namespace launcher
