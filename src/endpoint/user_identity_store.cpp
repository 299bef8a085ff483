#include "endpoint/user_identity_store.h"

#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <cstdio>
#include <tuple>

#include "base/diagnostic_log.h"
#include "base/secret_text.h"
#include "endpoint/tls_from_memory.h"
#include "endpoint/user_identity.h"
#include "platform/platform.h"

namespace launcher {

namespace {

std::string inDirectory(const std::string& directory, const char* name) {
    return directory + platform::pathSeparator() + name;
}

bool somethingAt(const std::string& path) {
    return platform::pathExists(path.c_str()) || platform::isSymbolicLink(path.c_str());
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

// The CA certificate file's text; empty when it cannot be read.
std::string readCaCertificate(const std::string& path) {
    constexpr std::int64_t kLargest = 64 * 1024;
    std::int64_t size = platform::regularFileSize(path.c_str());
    if (size <= 0 || size > kLargest)
        return {};
    platform::OpenFile file = platform::openFileForReading(path.c_str());
    if (file == platform::kNoFile)
        return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    std::int64_t got = platform::readFromFile(file, text.data(), text.size());
    platform::closeFile(file);
    return got == size ? text : std::string();
}

// The earlier of two certificate times.
const mbedtls_x509_time& earlier(const mbedtls_x509_time& a, const mbedtls_x509_time& b) {
    auto key = [](const mbedtls_x509_time& t) {
        return std::tuple(t.year, t.mon, t.day, t.hour, t.min, t.sec);
    };
    return key(b) < key(a) ? b : a;
}

// Only the CA certificate's dates are read here, never trusted: its name
// constraints, which this TLS library does not know, are let through.
int acceptExtension(void*, const mbedtls_x509_crt*, const mbedtls_x509_buf*, int,
                    const unsigned char*, const unsigned char*) {
    return 0;
}

int parseCaCertificate(mbedtls_x509_crt* ca, const std::string& text) {
    mbedtls_pem_context pem;
    mbedtls_pem_init(&pem);
    std::size_t used = 0;
    int rc = mbedtls_pem_read_buffer(
        &pem, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
        reinterpret_cast<const unsigned char*>(text.c_str()), nullptr, 0, &used);
    if (rc == 0)
        rc = mbedtls_x509_crt_parse_der_with_ext_cb(ca, pem.buf, pem.buflen, 1, acceptExtension,
                                                    nullptr);
    mbedtls_pem_free(&pem);
    return rc;
}

// A stored identity taken apart: the key must fit the server certificate,
// and the CA file (when asked for) must hold a certificate.
struct Parsed {
    mbedtls_pk_context key;
    mbedtls_x509_crt chain;
    mbedtls_x509_crt ca;
    bool ok = false;

    Parsed(const std::string& identity, const std::string* caText) {
        mbedtls_pk_init(&key);
        mbedtls_x509_crt_init(&chain);
        mbedtls_x509_crt_init(&ca);
        ok = launcherParsePrivateKeyText(&key, identity.c_str(), nullptr) == 0 &&
             launcherParseCertificateChainText(&chain, identity.c_str()) == 0 &&
             (caText == nullptr || parseCaCertificate(&ca, *caText) == 0);
    }
    ~Parsed() {
        mbedtls_x509_crt_free(&ca);
        mbedtls_x509_crt_free(&chain);
        mbedtls_pk_free(&key);
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

std::chrono::sys_days today() {
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

// The key must fit the certificate; a certificate at or near its end still
// serves, but browsers soon refuse it, so the log says what to do.
bool usable(const std::string& text) {
    Parsed parsed(text, nullptr);
    if (!parsed.ok)
        return false;
    const mbedtls_x509_time& end = parsed.chain.valid_to;
    if (mbedtls_x509_time_is_past(&end)) {
        logDiagnostic(
            "endpoint: the user's TLS certificate has expired; install again to renew it");
    } else if (endsWithin(end, today(), kUserIdentityRenewalDays)) {
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", end.year, end.mon, end.day);
        logDiagnostic(std::string("endpoint: the user's TLS certificate ends on ") + date +
                      "; install again to renew it");
    }
    return true;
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
        wipeText(identity.serverPem);
        return {};
    }
    logDiagnostic("endpoint: made a TLS identity for this user in " + directory);
    return std::move(identity.serverPem);
}

}  // namespace

bool endsWithin(const mbedtls_x509_time& end, std::chrono::sys_days today, int days) {
    using namespace std::chrono;
    year_month_day date{year(end.year), month(static_cast<unsigned>(end.mon)),
                        day(static_cast<unsigned>(end.day))};
    if (!date.ok())
        return true;
    return sys_days(date) - today < std::chrono::days(days);
}

std::string loadUserTlsIdentity(const std::string& directory, const std::string& caName) {
    if (!platform::makePrivateDirectory(directory.c_str())) {
        logDiagnostic("endpoint: " + directory + " is not a directory of this user's alone");
        return {};
    }
    std::string path = inDirectory(directory, kServerIdentityFile);
    if (!somethingAt(path)) {
        // The browsers trust that CA already: a new one beside it would be
        // one they do not, and the old one would go on vouching for a key
        // nobody can account for.
        if (somethingAt(inDirectory(directory, kCaCertificateFile))) {
            logDiagnostic("endpoint: the TLS identity in " + directory +
                          " has its CA certificate but not the server's key, which is unsafe; "
                          "install again to replace both");
            return {};
        }
        return makeAndStore(directory, caName);
    }
    std::string text;
    if (platform::readSecretFile(path.c_str(), text) && usable(text))
        return text;
    logDiagnostic("endpoint: the TLS identity " + path +
                  " is unreadable, unsafe or damaged; install again to replace it");
    wipeText(text);
    return {};
}

StoredIdentity checkUserTlsIdentity(const std::string& directory, std::chrono::sys_days today) {
    if (!somethingAt(directory))
        return StoredIdentity::Absent;
    // Nothing is made here: the directory is there, and only tested.
    if (!platform::makePrivateDirectory(directory.c_str()))
        return StoredIdentity::Broken;
    const std::string keyPath = inDirectory(directory, kServerIdentityFile);
    const std::string caPath = inDirectory(directory, kCaCertificateFile);
    if (!somethingAt(keyPath))
        return somethingAt(caPath) ? StoredIdentity::Broken : StoredIdentity::Absent;
    std::string caText = readCaCertificate(caPath);
    std::string text;
    StoredIdentity state = StoredIdentity::Broken;
    if (!caText.empty() && platform::readSecretFile(keyPath.c_str(), text)) {
        Parsed parsed(text, &caText);
        if (parsed.ok)
            state = endsWithin(earlier(parsed.chain.valid_to, parsed.ca.valid_to), today,
                               kUserIdentityRenewalDays)
                        ? StoredIdentity::RenewalDue
                        : StoredIdentity::Good;
    }
    wipeText(text);
    return state;
}

}  // namespace launcher
