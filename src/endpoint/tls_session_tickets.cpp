#include "endpoint/tls_session_tickets.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl_ticket.h>

#include "base/mutex.h"

namespace {

// One set of keys for the process. The TLS library locks the ticket context
// and its random generator itself; this lock only guards making them.
struct TicketKeys {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    mbedtls_ssl_ticket_context tickets;
    bool ready = false;
    std::uint32_t lifetime = defaultTicketLifetimeSeconds;
};

launcher::Mutex keysMutex;
TicketKeys keys GUARDED_BY(keysMutex);

void dropKeys() REQUIRES(keysMutex) {
    if (!keys.ready)
        return;
    // The free functions zero the keys.
    mbedtls_ssl_ticket_free(&keys.tickets);
    mbedtls_ctr_drbg_free(&keys.random);
    mbedtls_entropy_free(&keys.entropy);
    keys.ready = false;
}

int makeKeys() REQUIRES(keysMutex) {
    mbedtls_entropy_init(&keys.entropy);
    mbedtls_ctr_drbg_init(&keys.random);
    mbedtls_ssl_ticket_init(&keys.tickets);
    keys.ready = true;
    static const unsigned char label[] = "session tickets";
    int rc = mbedtls_ctr_drbg_seed(&keys.random, mbedtls_entropy_func, &keys.entropy, label,
                                   sizeof label - 1);
    // AES-256-GCM: at least as strong as the strongest suite offered.
    if (rc == 0)
        rc = mbedtls_ssl_ticket_setup(&keys.tickets, mbedtls_ctr_drbg_random, &keys.random,
                                      MBEDTLS_CIPHER_AES_256_GCM, keys.lifetime);
    if (rc != 0)
        dropKeys();
    return rc;
}

}  // namespace

void setTicketLifetime(std::uint32_t seconds) {
    launcher::MutexLock guard(keysMutex);
    dropKeys();
    keys.lifetime = seconds;
}

extern "C" int launcherEnableSessionTickets(mbedtls_ssl_config* config) {
    launcher::MutexLock guard(keysMutex);
    if (!keys.ready) {
        int rc = makeKeys();
        if (rc != 0)
            return rc;
    }
    mbedtls_ssl_conf_session_tickets(config, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
    mbedtls_ssl_conf_session_tickets_cb(config, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse,
                                        &keys.tickets);
    return 0;
}
