// Session tickets: a page that connects again (a reload, a second tab, the
// page client's reconnects and port probe) resumes its TLS session with one
// round trip and no signature or key exchange, instead of a full handshake.
//
// The keys that seal the tickets are made when the first server starts, from
// the system's entropy, and live only in this process's memory: nothing of
// them is written or logged. A restarted launcher cannot read the tickets of
// the one before, and clients that offer one get a full handshake.
#pragma once

#include <mbedtls/ssl.h>

#include <cstdint>

// How long a ticket stays good: two hours from the session's full handshake,
// long enough for a working session of reloads and tabs, short enough that a
// key read out of the process's memory opens little recorded traffic. The
// TLS library makes a new key every lifetime and keeps the one before for
// the tickets it sealed, so no key lives longer than two lifetimes.
constexpr std::uint32_t defaultTicketLifetimeSeconds = 2 * 60 * 60;

// Makes new keys with this lifetime for servers started from now on; tests
// shorten it. Call it while no server runs.
void setTicketLifetime(std::uint32_t seconds);

#ifdef __cplusplus
extern "C" {
#endif

// Has a server configuration issue and take tickets. 0 on success.
int launcherEnableSessionTickets(mbedtls_ssl_config* config);

#ifdef __cplusplus
}
#endif
