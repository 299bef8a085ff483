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

bool manifestSignatureAccepted(const char* url, const char* manifest, std::size_t length,
                               std::int64_t& expires) {
    std::vector<std::string> keys = manifestPublicKeys();
    if (keys.empty())
        return true;
    std::string signatureUrl = std::string(url) + ".sig";
    ResponseBuffer buffer{nullptr, 0};
    std::string error;
    bool fetched =
        fetchToMemory(signatureUrl.c_str(), &buffer, kSignatureTimeoutSeconds, &error) == 0;
    std::string signatureFile(buffer.bytes != nullptr ? buffer.bytes : "", buffer.length);
    std::free(buffer.bytes);
    if (!fetched) {
        logDiagnostic("manifest: refused: fetching its signature " + signatureUrl +
                      " failed: " + error);
        return false;
    }

    std::string serialPath = manifestSerialPath(installDirectoryOfFetch());
    bool damaged = false;
    std::uint64_t lowest = lowestKeptSerial(serialPath, "manifest", damaged);
    ManifestSignature accepted;
    std::string why;
    SignatureCheck check{
        std::string_view(manifest, length),
        signatureFile,
        url,
        static_cast<std::int64_t>(std::time(nullptr)),
        lowest,
        lowest == manifestSerialFloor() ? "this build's lowest" : "accepted before"};
    if (!checkManifestSignature(keys, check, accepted, why)) {
        logDiagnostic("manifest: refused: " + why);
        return false;
    }
    logDiagnostic("manifest: signature valid, serial " + std::to_string(accepted.serial) +
                  ", expires " + formatUtcTime(accepted.expires));
    if ((accepted.serial > lowest || damaged) && !writeManifestSerial(serialPath, accepted.serial))
        logDiagnostic("manifest: serial " + std::to_string(accepted.serial) +
                      " could not be kept in " + serialPath +
                      "; after a restart only this build's floor holds");
    expires = accepted.expires;
    return true;
}

}  // namespace launcher
