#include "manifest/manifest_trust.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "base/diagnostic_log.h"
#include "manifest/manifest_fetch.h"
#include "manifest/manifest_keys.h"
#include "manifest/manifest_serial.h"
#include "manifest/manifest_signature.h"
#include "net/http_transfer.h"

namespace launcher {

namespace {

constexpr long kSignatureTimeoutSeconds = 30;

}  // namespace

bool manifestSignatureAccepted(const char* url, const char* manifest, std::size_t length) {
    std::vector<std::string> keys = manifestPublicKeys();
    if (keys.empty())
        return true;
    std::string signatureUrl = std::string(url) + ".sig";
    ResponseBuffer buffer{nullptr, 0};
    bool fetched = fetchToMemory(signatureUrl.c_str(), &buffer, kSignatureTimeoutSeconds) == 0;
    std::string signatureFile(buffer.bytes != nullptr ? buffer.bytes : "", buffer.length);
    std::free(buffer.bytes);
    if (!fetched) {
        logDiagnostic("manifest: refused: fetching its signature " + signatureUrl + " failed");
        return false;
    }

    std::string serialPath = manifestSerialPath(installDirectoryOfFetch());
    std::uint64_t highest = readManifestSerial(serialPath);
    std::uint64_t serial = 0;
    std::string why;
    SignatureCheck check{std::string_view(manifest, length), signatureFile,
                         static_cast<std::int64_t>(std::time(nullptr)), highest};
    if (!checkManifestSignature(keys, check, serial, why)) {
        logDiagnostic("manifest: refused: " + why);
        return false;
    }
    logDiagnostic("manifest: signature valid, serial " + std::to_string(serial));
    if (serial > highest && !writeManifestSerial(serialPath, serial))
        logDiagnostic("manifest: serial " + std::to_string(serial) + " could not be kept in " +
                      serialPath + "; after a restart an older manifest is not refused");
    return true;
}

}  // namespace launcher
