// Signatures per second of the TLS library the endpoint uses, with the key a
// handshake signs with: the first private key of a PEM file (an identity file
// of key, certificate, issuers will do). One thread, blinding on, a SHA-256
// digest signed over and over, as the server's key exchange does.
//   tls_sign_rate KEY.pem [seconds]
// Also the server's half of an ECDHE exchange on secp256r1 (its key pair and
// the shared secret), the other P-256 arithmetic of a handshake.
// Prints {"key": "...", "signs_per_s": N, "ecdhe_p256_per_s": M}.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double cpuSeconds();

// Server key pairs and shared secrets per second of CPU, against one client
// key as a handshake gets it.
double ecdheRate(double seconds, mbedtls_ctr_drbg_context* drbg) {
    mbedtls_ecp_group group;
    mbedtls_ecp_point clientPublic;
    mbedtls_mpi clientSecret;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&clientPublic);
    mbedtls_mpi_init(&clientSecret);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    mbedtls_ecdh_gen_public(&group, &clientSecret, &clientPublic, mbedtls_ctr_drbg_random, drbg);
    long count = 0;
    double start = cpuSeconds();
    double elapsed = 0;
    do {
        mbedtls_mpi secret, shared;
        mbedtls_ecp_point ours;
        mbedtls_mpi_init(&secret);
        mbedtls_mpi_init(&shared);
        mbedtls_ecp_point_init(&ours);
        if (mbedtls_ecdh_gen_public(&group, &secret, &ours, mbedtls_ctr_drbg_random, drbg) != 0 ||
            mbedtls_ecdh_compute_shared(&group, &shared, &clientPublic, &secret,
                                        mbedtls_ctr_drbg_random, drbg) != 0)
            return 0;
        mbedtls_ecp_point_free(&ours);
        mbedtls_mpi_free(&shared);
        mbedtls_mpi_free(&secret);
        ++count;
        elapsed = cpuSeconds() - start;
    } while (elapsed < seconds);
    mbedtls_mpi_free(&clientSecret);
    mbedtls_ecp_point_free(&clientPublic);
    mbedtls_ecp_group_free(&group);
    return static_cast<double>(count) / elapsed;
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tls_sign_rate KEY.pem [seconds]\n");
        return 2;
    }
    double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_pk_init(&key);
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
        mbedtls_pk_parse_keyfile(&key, argv[1], nullptr) != 0) {
        std::fprintf(stderr, "tls_sign_rate: cannot read a private key from %s\n", argv[1]);
        return 1;
    }
    unsigned char hash[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>("launcher"), 8, hash, 0);
    unsigned char signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    long count = 0;
    double start = cpuSeconds();
    double elapsed = 0;
    do {
        std::size_t length = 0;
        if (mbedtls_pk_sign(&key, MBEDTLS_MD_SHA256, hash, sizeof hash, signature, &length,
                            mbedtls_ctr_drbg_random, &drbg) != 0) {
            std::fprintf(stderr, "tls_sign_rate: signing failed\n");
            return 1;
        }
        ++count;
        elapsed = cpuSeconds() - start;
    } while (elapsed < seconds);
    std::string name = mbedtls_pk_get_name(&key);
    name.append(" ").append(std::to_string(mbedtls_pk_get_bitlen(&key)));
    double ecdhe = ecdheRate(seconds, &drbg);
    std::printf("{\"key\": \"%s\", \"signs_per_s\": %.1f, \"ecdhe_p256_per_s\": %.1f}\n",
                name.c_str(), static_cast<double>(count) / elapsed, ecdhe);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return 0;
}
