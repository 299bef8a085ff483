#include "endpoint/user_identity.h"

#include <mbedtls/asn1.h>
#include <mbedtls/asn1write.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <chrono>
#include <cstdio>

#include "base/secret_text.h"

namespace launcher {

namespace {

// Where the library's DER writer is at: it writes backwards, from the end of
// a buffer towards its start.
struct Der {
    unsigned char buffer[512];
    unsigned char* p = buffer + sizeof buffer;
    int length = 0;
    bool ok = true;

    void add(int written) {
        if (written < 0)
            ok = false;
        else
            length += written;
    }
    // Wraps everything written since `mark` bytes were there in one tag.
    void wrap(int mark, unsigned char tag) {
        int inner = length - mark;
        add(ok ? mbedtls_asn1_write_len(&p, buffer, static_cast<std::size_t>(inner)) : -1);
        add(ok ? mbedtls_asn1_write_tag(&p, buffer, tag) : -1);
    }
};

constexpr unsigned char kDnsNameTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2;
constexpr unsigned char kIpAddressTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
constexpr unsigned char kSequence = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;

// One GeneralName per name, in order. As a name constraint (asSubtrees) each
// is a GeneralSubtree of its own and an address carries its mask.
void writeGeneralNames(Der& der, const IdentityNames& names, bool asSubtrees) {
    for (auto a = names.ipv4Addresses.rbegin(); a != names.ipv4Addresses.rend(); ++a) {
        int mark = der.length;
        unsigned char value[8] = {(*a)[0], (*a)[1], (*a)[2], (*a)[3], 255, 255, 255, 255};
        der.add(mbedtls_asn1_write_tagged_string(&der.p, der.buffer, kIpAddressTag,
                                                 reinterpret_cast<const char*>(value),
                                                 asSubtrees ? 8 : 4));
        if (asSubtrees)
            der.wrap(mark, kSequence);
    }
    for (auto n = names.dnsNames.rbegin(); n != names.dnsNames.rend(); ++n) {
        int mark = der.length;
        der.add(mbedtls_asn1_write_tagged_string(&der.p, der.buffer, kDnsNameTag, n->data(),
                                                 n->size()));
        if (asSubtrees)
            der.wrap(mark, kSequence);
    }
}

int addExtension(mbedtls_x509write_cert& certificate, const char* oid, std::size_t oidLength,
                 bool critical, const Der& der) {
    if (!der.ok)
        return MBEDTLS_ERR_ASN1_BUF_TOO_SMALL;
    return mbedtls_x509write_crt_set_extension(&certificate, oid, oidLength, critical ? 1 : 0,
                                               der.p, static_cast<std::size_t>(der.length));
}

// subjectAltName: SEQUENCE OF GeneralName.
int addSubjectAltNames(mbedtls_x509write_cert& certificate, const IdentityNames& names) {
    Der der;
    writeGeneralNames(der, names, false);
    der.wrap(0, kSequence);
    return addExtension(certificate, MBEDTLS_OID_SUBJECT_ALT_NAME,
                        MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), false, der);
}

// nameConstraints: SEQUENCE { permittedSubtrees [0] GeneralSubtrees }. With
// both a name and an address permitted, every other name and every other
// address is outside what the CA may vouch for.
int addNameConstraints(mbedtls_x509write_cert& certificate, const IdentityNames& names) {
    Der der;
    writeGeneralNames(der, names, true);
    der.wrap(0, MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0);
    der.wrap(0, kSequence);
    return addExtension(certificate, MBEDTLS_OID_NAME_CONSTRAINTS,
                        MBEDTLS_OID_SIZE(MBEDTLS_OID_NAME_CONSTRAINTS), true, der);
}

// extKeyUsage: serverAuth only.
int addServerAuthUsage(mbedtls_x509write_cert& certificate) {
    Der der;
    der.add(mbedtls_asn1_write_oid(&der.p, der.buffer, MBEDTLS_OID_SERVER_AUTH,
                                   MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)));
    der.wrap(0, kSequence);
    return addExtension(certificate, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                        MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), false, der);
}

// "YYYYMMDDhhmmss" of midnight UTC, days from today.
std::string validityTime(int days) {
    using namespace std::chrono;
    year_month_day date{floor<std::chrono::days>(system_clock::now()) + std::chrono::days(days)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u000000", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// Everything making one identity needs, released (keys wiped) in one place.
struct Workspace {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    mbedtls_pk_context caKey;
    mbedtls_pk_context serverKey;
    mbedtls_x509write_cert ca;
    mbedtls_x509write_cert server;
    mbedtls_mpi serial;
    unsigned char pem[4096];

    Workspace() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&random);
        mbedtls_pk_init(&caKey);
        mbedtls_pk_init(&serverKey);
        mbedtls_x509write_crt_init(&ca);
        mbedtls_x509write_crt_init(&server);
        mbedtls_mpi_init(&serial);
    }
    ~Workspace() {
        mbedtls_mpi_free(&serial);
        mbedtls_x509write_crt_free(&server);
        mbedtls_x509write_crt_free(&ca);
        mbedtls_pk_free(&serverKey);
        mbedtls_pk_free(&caKey);
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
        mbedtls_platform_zeroize(pem, sizeof pem);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
};

int makeKey(Workspace& w, mbedtls_pk_context& key) {
    int rc = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (rc == 0)
        rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key),
                                 mbedtls_ctr_drbg_random, &w.random);
    return rc;
}

// A random positive 128-bit serial number, as CAs are asked to use.
int randomSerial(Workspace& w) {
    unsigned char bytes[16];
    int rc = mbedtls_ctr_drbg_random(&w.random, bytes, sizeof bytes);
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
    return rc != 0 ? rc : mbedtls_mpi_read_binary(&w.serial, bytes, sizeof bytes);
}

// The settings both certificates share; the subject key is the issuer's too
// for the self-signed CA.
int describe(Workspace& w, mbedtls_x509write_cert& certificate, const std::string& subject,
             const std::string& issuer, mbedtls_pk_context& subjectKey) {
    mbedtls_x509write_crt_set_version(&certificate, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&certificate, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&certificate, &subjectKey);
    mbedtls_x509write_crt_set_issuer_key(&certificate, &w.caKey);
    int rc = randomSerial(w);
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_serial(&certificate, &w.serial);
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_validity(&certificate, validityTime(-1).c_str(),
                                                validityTime(kUserIdentityValidityDays).c_str());
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_subject_name(&certificate, subject.c_str());
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_issuer_name(&certificate, issuer.c_str());
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_subject_key_identifier(&certificate);
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_authority_key_identifier(&certificate);
    return rc;
}

// One DER element: tag, length, content.
std::string derElement(unsigned char tag, const std::string& content) {
    unsigned char header[8];
    unsigned char* p = header + sizeof header;
    int n = mbedtls_asn1_write_len(&p, header, content.size());
    if (n >= 0)
        n = mbedtls_asn1_write_tag(&p, header, tag);
    if (n < 0)
        return {};
    return std::string(reinterpret_cast<const char*>(p), header + sizeof header - p) + content;
}

std::string bytesBetween(const unsigned char* from, const unsigned char* to) {
    return std::string(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
}

// The certificate, signed by the CA key, as PEM. This TLS library writes the
// signature algorithm of an ECDSA certificate with NULL parameters, where the
// standard (RFC 5758) wants none, and browsers refuse such a certificate. So
// its to-be-signed part is taken apart, its algorithm written without them,
// and the certificate signed again and put together here.
bool appendCertificatePem(Workspace& w, mbedtls_x509write_cert& certificate, std::string& out) {
    unsigned char* const end = w.pem + sizeof w.pem;
    int written = mbedtls_x509write_crt_der(&certificate, w.pem, sizeof w.pem,
                                            mbedtls_ctr_drbg_random, &w.random);
    if (written <= 0)
        return false;
    unsigned char* p = end - written;
    std::size_t length = 0;
    constexpr int kVersionTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0;
    if (mbedtls_asn1_get_tag(&p, end, &length, kSequence) != 0 ||
        mbedtls_asn1_get_tag(&p, end, &length, kSequence) != 0)
        return false;
    unsigned char* const tbs = p;
    unsigned char* const tbsEnd = p + length;
    // Version and serial number, then the signature algorithm.
    if (mbedtls_asn1_get_tag(&p, tbsEnd, &length, kVersionTag) != 0)
        return false;
    p += length;
    if (mbedtls_asn1_get_tag(&p, tbsEnd, &length, MBEDTLS_ASN1_INTEGER) != 0)
        return false;
    p += length;
    unsigned char* const algorithm = p;
    if (mbedtls_asn1_get_tag(&p, tbsEnd, &length, kSequence) != 0)
        return false;
    unsigned char* const algorithmEnd = p + length;
    unsigned char* const oid = p;
    if (mbedtls_asn1_get_tag(&p, algorithmEnd, &length, MBEDTLS_ASN1_OID) != 0)
        return false;
    const std::string bareAlgorithm = derElement(kSequence, bytesBetween(oid, p + length));
    const std::string signedPart =
        derElement(kSequence, bytesBetween(tbs, algorithm) + bareAlgorithm +
                                  bytesBetween(algorithmEnd, tbsEnd));

    unsigned char hash[32];
    unsigned char signature[MBEDTLS_ECDSA_MAX_LEN];
    std::size_t signatureLength = 0;
    if (mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(signedPart.data()),
                           signedPart.size(), hash, 0) != 0 ||
        mbedtls_pk_sign(&w.caKey, MBEDTLS_MD_SHA256, hash, sizeof hash, signature, &signatureLength,
                        mbedtls_ctr_drbg_random, &w.random) != 0)
        return false;
    const std::string der = derElement(
        kSequence, signedPart + bareAlgorithm +
                       derElement(MBEDTLS_ASN1_BIT_STRING,
                                  std::string(1, '\0') +
                                      bytesBetween(signature, signature + signatureLength)));

    std::size_t pemLength = 0;
    if (mbedtls_pem_write_buffer("-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----\n",
                                 reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                 w.pem, sizeof w.pem, &pemLength) != 0)
        return false;
    out += reinterpret_cast<const char*>(w.pem);
    return true;
}

// A common name may not hold the characters that separate or quote parts of
// the library's subject text; the suffix, if any, always fits in its 64
// characters.
std::string commonName(const std::string& name, const std::string& suffix = {}) {
    std::string cleaned;
    for (char c : name)
        if (c != ',' && c != '=' && c != '\\' && c != '"' && c != '+' && c != ';')
            cleaned += c;
    return "CN=" + cleaned.substr(0, 64 - suffix.size()) + suffix;
}

// " " and 8 random hex digits: every CA's subject is its own, so that a
// browser's list tells two installs' CAs apart (installers find theirs by
// fingerprint, never by name).
bool randomTag(Workspace& w, std::string& tag) {
    unsigned char bytes[4];
    if (mbedtls_ctr_drbg_random(&w.random, bytes, sizeof bytes) != 0)
        return false;
    char text[10];
    std::snprintf(text, sizeof text, " %02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    tag = text;
    return true;
}

}  // namespace

IdentityNames loopbackNames() {
    return IdentityNames{{"localhost"}, {{127, 0, 0, 1}}};
}

bool makeUserIdentity(UserIdentity& identity, const std::string& caName,
                      const IdentityNames& serverNames) {
    Workspace w;
    static const char personalisation[] = "user identity";
    if (mbedtls_ctr_drbg_seed(&w.random, mbedtls_entropy_func, &w.entropy,
                              reinterpret_cast<const unsigned char*>(personalisation),
                              sizeof personalisation - 1) != 0)
        return false;
    if (makeKey(w, w.caKey) != 0 || makeKey(w, w.serverKey) != 0)
        return false;

    std::string tag;
    if (!randomTag(w, tag))
        return false;
    const std::string caSubject = commonName(caName, tag);
    int rc = describe(w, w.ca, caSubject, caSubject, w.caKey);
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_basic_constraints(&w.ca, 1, 0);
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_key_usage(
            &w.ca, MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN);
    if (rc == 0)
        rc = addNameConstraints(w.ca, loopbackNames());

    const std::string serverSubject =
        commonName(serverNames.dnsNames.empty() ? "localhost" : serverNames.dnsNames.front());
    if (rc == 0)
        rc = describe(w, w.server, serverSubject, caSubject, w.serverKey);
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_basic_constraints(&w.server, 0, -1);
    if (rc == 0)
        rc = mbedtls_x509write_crt_set_key_usage(&w.server, MBEDTLS_X509_KU_DIGITAL_SIGNATURE);
    if (rc == 0)
        rc = addServerAuthUsage(w.server);
    if (rc == 0)
        rc = addSubjectAltNames(w.server, serverNames);
    if (rc != 0)
        return false;

    UserIdentity made;
    // Room for the key and the certificate from the start: a text that grew
    // would leave a copy of the key in the memory it gave back.
    made.serverPem.reserve(2 * sizeof w.pem);
    bool ok = appendCertificatePem(w, w.ca, made.caCertificate) &&
              mbedtls_pk_write_key_pem(&w.serverKey, w.pem, sizeof w.pem) == 0;
    if (ok) {
        made.serverPem = reinterpret_cast<const char*>(w.pem);
        ok = appendCertificatePem(w, w.server, made.serverPem);
    }
    if (!ok) {
        wipeText(made.serverPem);
        return false;
    }
    // The CA key goes with the workspace, wiped, when this returns.
    wipeText(identity.serverPem);
    identity = std::move(made);
    return true;
}

}  // namespace launcher
