#include <cstdlib>

#include "client/tunnel_api.h"

#ifndef TARNWICK_RENDEZVOUS_HOST
#define TARNWICK_RENDEZVOUS_HOST "rendezvous.tarnwick.net"
#endif

const char* rendezvous_host() {
    const char* env = std::getenv("TARNWICK_RENDEZVOUS_HOST");
    if (env != nullptr && env[0] != '\0') return env;
    return TARNWICK_RENDEZVOUS_HOST;
}
