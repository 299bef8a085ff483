#include "base/secret_text.h"

#include <mbedtls/platform_util.h>

namespace launcher {

void wipeText(std::string& text) {
    // A cleared text keeps its buffer, so what lay beyond its length (a key
    // that a shorter text replaced) is still there to wipe.
    mbedtls_platform_zeroize(text.data(), text.capacity());
    text.clear();
}

}  // namespace launcher
