// Signs the module manifest for launchers built with the vendor's public keys.
//
// Usage: launcher_sign keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE
//        launcher_sign sign --url URL [--key FILE] [--serial N]
//                           [--expires YYYY-MM-DDTHH:MM:SSZ | --valid-days DAYS] [--force]
//                           MANIFEST
//        launcher_sign verify --url URL MANIFEST PUBLIC_KEY_FILE...
//
// keygen makes an ECDSA P-256 key pair: the private key readable by its owner
// alone, the public key for the build setting LAUNCHER_MANIFEST_KEYS. sign
// writes MANIFEST.sig beside the manifest; the private key comes from --key
// or, without it, from the environment variable LAUNCHER_SIGNING_KEY (the PEM
// text). URL is the manifest address the launchers are built with, which the
// signature names. The serial is the current time in seconds unless given,
// so that every signing raises it; the signature is valid for 30 days unless
// told otherwise, and for at most the launcher's cap; an expiry that has
// passed already is refused unless --force (for testing launchers). verify checks
// MANIFEST.sig as a launcher built with URL and those keys would, now.
#include <fcntl.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "manifest/manifest_signature.h"

using namespace launcher;

namespace fs = std::filesystem;

namespace {

constexpr char kKeyVariable[] = "LAUNCHER_SIGNING_KEY";
constexpr std::int64_t kDefaultValidDays = 30;

int usage() {
    std::fprintf(stderr,
                 "usage: launcher_sign keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n"
                 "       launcher_sign sign --url URL [--key FILE] [--serial N]\n"
                 "                          [--expires YYYY-MM-DDTHH:MM:SSZ | --valid-days DAYS] "
                 "[--force] MANIFEST\n"
                 "       launcher_sign verify --url URL MANIFEST PUBLIC_KEY_FILE...\n"
                 "URL is the manifest address the launchers are built with.\n"
                 "The private key comes from --key or from %s (its PEM text).\n"
                 "A signature is valid for at most %lld days; --force signs one that has\n"
                 "expired already.\n",
                 kKeyVariable, static_cast<long long>(kMaxSignatureValidityDays));
    return 2;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "launcher_sign: %s\n", what.c_str());
    return 1;
}

bool readFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

// Creates path for its owner alone (mode), failing when anything is there.
bool writeNewFile(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// A random generator seeded from the system's entropy; one per command.
struct Random {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool ready;
    Random() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        ready = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0;
    }
    ~Random() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

int keygen(const std::string& privatePath, const std::string& publicPath) {
    Random random;
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    unsigned char privatePem[1024] = {};
    unsigned char publicPem[1024] = {};
    bool made = random.ready &&
                mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) == 0 &&
                mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key),
                                    mbedtls_ctr_drbg_random, &random.drbg) == 0 &&
                mbedtls_pk_write_key_pem(&key, privatePem, sizeof privatePem) == 0 &&
                mbedtls_pk_write_pubkey_pem(&key, publicPem, sizeof publicPem) == 0;
    mbedtls_pk_free(&key);
    std::string privateText(reinterpret_cast<char*>(privatePem));
    mbedtls_platform_zeroize(privatePem, sizeof privatePem);
    if (!made)
        return fail("could not make a key pair");
    if (!writeNewFile(privatePath, privateText, 0600))
        return fail("cannot create " + privatePath + " (it must not exist yet)");
    std::string publicText(reinterpret_cast<char*>(publicPem));
    if (!writeNewFile(publicPath, publicText, 0644))
        return fail("cannot create " + publicPath + " (it must not exist yet)");
    std::printf("key %s: private key in %s, public key in %s\n", publicKeyId(publicText).c_str(),
                privatePath.c_str(), publicPath.c_str());
    return 0;
}

struct SignOptions {
    std::string keyFile;
    std::string url;
    std::int64_t now = std::time(nullptr);
    std::uint64_t serial = static_cast<std::uint64_t>(now);
    std::int64_t expires = now + kDefaultValidDays * 86400;
    bool force = false;
    std::string manifest;
};

bool parseSignOptions(const std::vector<std::string>& args, SignOptions& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool hasValue = i + 1 < args.size();
        if (arg == "--key" && hasValue) {
            options.keyFile = args[++i];
        } else if (arg == "--url" && hasValue) {
            options.url = args[++i];
        } else if (arg == "--serial" && hasValue) {
            const std::string& v = args[++i];
            auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), options.serial);
            if (error != std::errc() || end != v.data() + v.size())
                return false;
        } else if (arg == "--expires" && hasValue) {
            if (!parseUtcTime(args[++i], options.expires))
                return false;
        } else if (arg == "--force") {
            options.force = true;
        } else if (arg == "--valid-days" && hasValue) {
            const std::string& v = args[++i];
            std::int64_t days = 0;
            auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), days);
            // Longer than the cap is refused with the reason when signing.
            if (error != std::errc() || end != v.data() + v.size() || days < 1 || days > 36500)
                return false;
            options.expires = options.now + days * 86400;
        } else if (arg.starts_with("--") || !options.manifest.empty()) {
            return false;
        } else {
            options.manifest = arg;
        }
    }
    return !options.manifest.empty() && !options.url.empty();
}

int sign(const SignOptions& options) {
    if (!isSignableAddress(options.url))
        return fail("--url " + options.url + " is no manifest address");
    if (options.expires - options.now > kMaxSignatureValidityDays * 86400)
        return fail("a signature may be valid for at most " +
                    std::to_string(kMaxSignatureValidityDays) +
                    " days: launchers refuse a longer one");
    // A scheduled job must not publish a signature no launcher takes.
    if (options.expires <= options.now && !options.force)
        return fail("the expiry " + formatUtcTime(options.expires) +
                    " has passed: launchers refuse this signature (--force signs it anyway)");
    std::string keyPem;
    if (!options.keyFile.empty()) {
        if (!readFile(options.keyFile, keyPem))
            return fail("cannot read the private key " + options.keyFile);
    } else if (const char* fromEnvironment = std::getenv(kKeyVariable)) {
        keyPem = fromEnvironment;
    } else {
        return fail(std::string("no private key: give --key FILE or set ") + kKeyVariable);
    }
    std::string manifest;
    if (!readFile(options.manifest, manifest))
        return fail("cannot read " + options.manifest);

    Random random;
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    unsigned char publicPem[1024] = {};
    unsigned char der[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    std::size_t derLength = 0;
    std::string header;
    bool signedOk =
        random.ready &&
        mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char*>(keyPem.c_str()),
                             keyPem.size() + 1, nullptr, 0) == 0 &&
        mbedtls_pk_write_pubkey_pem(&key, publicPem, sizeof publicPem) == 0;
    std::string keyId = signedOk ? publicKeyId(reinterpret_cast<char*>(publicPem)) : "";
    if (!keyId.empty()) {
        header = manifestSignatureHeader(
            {keyId, options.url, options.serial, options.now, options.expires});
        auto digest = manifestSignatureDigest(header, manifest);
        signedOk = mbedtls_pk_sign(&key, MBEDTLS_MD_SHA256, digest.data(), digest.size(), der,
                                   &derLength, mbedtls_ctr_drbg_random, &random.drbg) == 0;
    }
    mbedtls_pk_free(&key);
    mbedtls_platform_zeroize(keyPem.data(), keyPem.size());
    if (keyId.empty())
        return fail("the private key is not an ECDSA P-256 key in PEM");
    if (!signedOk)
        return fail("signing failed");

    unsigned char base64[2 * MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    std::size_t base64Length = 0;
    mbedtls_base64_encode(base64, sizeof base64, &base64Length, der, derLength);
    std::string text =
        header + "signature " + std::string(reinterpret_cast<char*>(base64), base64Length) + "\n";
    // Written whole, then moved into place: the server never serves half.
    std::string target = options.manifest + ".sig";
    std::string temporary = target + ".new";
    fs::remove(temporary);
    if (!writeNewFile(temporary, text, 0644))
        return fail("cannot write " + temporary);
    fs::rename(temporary, target);
    if (options.expires <= options.now)
        std::fprintf(stderr, "launcher_sign: warning: this signature has expired already\n");
    std::printf("%s: key %s, for %s, serial %llu, expires %s\n", target.c_str(), keyId.c_str(),
                options.url.c_str(), static_cast<unsigned long long>(options.serial),
                formatUtcTime(options.expires).c_str());
    return 0;
}

int verify(const std::string& url, const std::string& manifestPath,
           const std::vector<std::string>& keyFiles) {
    std::string manifest, signature;
    if (!readFile(manifestPath, manifest) || !readFile(manifestPath + ".sig", signature))
        return fail("cannot read " + manifestPath + " and " + manifestPath + ".sig");
    std::vector<std::string> keys;
    for (const std::string& file : keyFiles) {
        if (!readFile(file, keys.emplace_back()))
            return fail("cannot read " + file);
    }
    ManifestSignature accepted;
    std::string why;
    SignatureCheck check{manifest, signature, url, static_cast<std::int64_t>(std::time(nullptr)),
                         0};
    if (!checkManifestSignature(keys, check, accepted, why))
        return fail(manifestPath + ": " + why);
    std::printf("%s: valid for %s, serial %llu, expires %s\n", manifestPath.c_str(), url.c_str(),
                static_cast<unsigned long long>(accepted.serial),
                formatUtcTime(accepted.expires).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    std::string command = args[0];
    args.erase(args.begin());
    try {
        if (command == "keygen" && args.size() == 2)
            return keygen(args[0], args[1]);
        if (command == "sign") {
            SignOptions options;
            return parseSignOptions(args, options) ? sign(options) : usage();
        }
        if (command == "verify" && args.size() >= 4 && args[0] == "--url")
            return verify(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return usage();
}
