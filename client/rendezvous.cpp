#include <cstdlib>

#include "client/tunnel_api.h"
#include "platform/environment.h"

#ifndef TARNWICK_RENDEZVOUS_HOST
#define TARNWICK_RENDEZVOUS_HOST "rendezvous.tarnwick.net"
#endif

const char* rendezvous_host() {
    // A program started with raised privileges ignores the caller's environment here.
    const char* env = os_getenv_trusted("TARNWICK_RENDEZVOUS_HOST");
    if (env != nullptr && env[0] != '\0') return env;
    return TARNWICK_RENDEZVOUS_HOST;
}
