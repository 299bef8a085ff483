#include "endpoint/tls_identity.h"

#include <mbedtls/base64.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/process_info.h"
#include "base/secret_text.h"
#include "endpoint/user_identity_store.h"
#include "platform/platform.h"

namespace launcher {

namespace {
const char* cachedIdentity = nullptr;

// In the "identity" directory beside the executable; the CA is named after
// the install's directory, so that the user can tell it in a list of CAs.
const char* loadUsersIdentity() {
    std::string directory = userTlsIdentityDirectory();
    if (directory.empty())
        return nullptr;
    const char separator = platform::pathSeparator();
    std::string home = directoryOfPath(directory, separator);
    std::string installName = home.substr(home.find_last_of(separator) + 1);
    std::string pem = loadUserTlsIdentity(directory, installName + " local CA");
    if (pem.empty())
        return nullptr;
    auto* block = static_cast<char*>(std::calloc(pem.size() + 1, 1));
    if (block != nullptr)
        std::memcpy(block, pem.data(), pem.size());
    wipeText(pem);
    cachedIdentity = block;
    return cachedIdentity;
}

}  // namespace

std::string userTlsIdentityDirectory() {
    const char separator = platform::pathSeparator();
    const std::string& home = installDirectory();
    return home.empty() ? std::string() : home + separator + kUserIdentityDirectory;
}

const char* loadTlsIdentity() {
    if (cachedIdentity != nullptr)
        return cachedIdentity;
    if (userTlsIdentityBuild)
        return loadUsersIdentity();
    std::size_t n = std::strlen(embeddedTlsIdentityText);
    // Four characters decode to three bytes, so a block of n bytes always
    // leaves zeros after the text: it is NUL-terminated without more work.
    auto* block = static_cast<unsigned char*>(std::calloc(n == 0 ? 1 : n, 1));
    if (block == nullptr)
        return nullptr;
    std::size_t written = 0;
    int rc = mbedtls_base64_decode(
        block, n, &written, reinterpret_cast<const unsigned char*>(embeddedTlsIdentityText), n);
    if (rc != 0 || written == 0 || written >= n) {
        std::free(block);
        return nullptr;
    }
    cachedIdentity = reinterpret_cast<const char*>(block);
    return cachedIdentity;
}

}  // namespace launcher
