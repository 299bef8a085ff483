// Links a launcher whose embedded identity is not Base64, so no port can
// ever be opened.
#include "endpoint/tls_identity.h"

namespace launcher {

const char* const embeddedTlsIdentityText = "this is *not* Base64 text";
const bool userTlsIdentityBuild = false;

}  // namespace launcher
