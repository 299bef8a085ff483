#include "endpoint/user_identity_store.h"

#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_crt.h>

#include "base/diagnostic_log.h"
#include "endpoint/tls_from_memory.h"
#include "endpoint/user_identity.h"
#include "platform/platform.h"

namespace launcher {

namespace {

std::string inDirectory(const std::string& directory, const char* name) {
    return directory + platform::pathSeparator() + name;
}

// Written beside its final name first, so a start that ends half-way leaves
// no half-written identity behind.
bool storeFile(const std::string& path, const std::string& text, bool secret) {
    std::string staged = path + ".new";
    platform::deleteFile(staged.c_str());
    bool written;
    if (secret) {
        written = platform::writeSecretFile(staged.c_str(), text);
    } else {
        platform::OpenFile file = platform::createNewFile(staged.c_str());
        written =
            file != platform::kNoFile && platform::writeToFile(file, text.data(), text.size());
        if (file != platform::kNoFile)
            written = platform::closeFile(file) && written;
    }
    if (written && platform::replaceFile(staged.c_str(), path.c_str()))
        return true;
    platform::deleteFile(staged.c_str());
    return false;
}

// The key must fit the certificate; a certificate out of date still serves,
// but every browser refuses it, so the log says what to do.
bool usable(const std::string& text) {
    mbedtls_pk_context key;
    mbedtls_x509_crt certificate;
    mbedtls_pk_init(&key);
    mbedtls_x509_crt_init(&certificate);
    bool ok = launcherParsePrivateKeyText(&key, text.c_str(), nullptr) == 0 &&
              launcherParseCertificateChainText(&certificate, text.c_str()) == 0;
    if (ok && mbedtls_x509_time_is_past(&certificate.valid_to))
        logDiagnostic(
            "endpoint: the user's TLS certificate has expired; install again to renew it");
    mbedtls_x509_crt_free(&certificate);
    mbedtls_pk_free(&key);
    return ok;
}

std::string makeAndStore(const std::string& directory, const std::string& caName) {
    UserIdentity identity;
    if (!makeUserIdentity(identity, caName)) {
        logDiagnostic("endpoint: could not make a TLS identity for this user");
        return {};
    }
    // The CA first: a server identity on disk always has its CA beside it.
    bool stored =
        storeFile(inDirectory(directory, kCaCertificateFile), identity.caCertificate, false) &&
        storeFile(inDirectory(directory, kServerIdentityFile), identity.serverPem, true);
    if (!stored) {
        logDiagnostic("endpoint: could not store the new TLS identity in " + directory);
        mbedtls_platform_zeroize(identity.serverPem.data(), identity.serverPem.size());
        return {};
    }
    logDiagnostic("endpoint: made a TLS identity for this user in " + directory);
    return std::move(identity.serverPem);
}

}  // namespace

std::string loadUserTlsIdentity(const std::string& directory, const std::string& caName) {
    if (!platform::makePrivateDirectory(directory.c_str())) {
        logDiagnostic("endpoint: " + directory + " is not a directory of this user's alone");
        return {};
    }
    std::string path = inDirectory(directory, kServerIdentityFile);
    if (!platform::pathExists(path.c_str()) && !platform::isSymbolicLink(path.c_str()))
        return makeAndStore(directory, caName);
    std::string text;
    if (platform::readSecretFile(path.c_str(), text) && usable(text))
        return text;
    logDiagnostic("endpoint: the TLS identity " + path +
                  " is unreadable, unsafe or damaged; install again to replace it");
    mbedtls_platform_zeroize(text.data(), text.size());
    return {};
}

}  // namespace launcher
