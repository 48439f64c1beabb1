/*
 * Gives the rendezvous server's host name, a build-time default that a non-empty environment value
 * replaces, and splits "host:port" texts into a host buffer and a port number.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Splits at the last colon: "example.org:8000" gives host "example.org" and port 8000,
// "example.org" alone gets default_port; an empty host, an empty port, trailing characters, a port
// outside 1 to 65535 or a host of host_size bytes or more fail.
bool parse_host_port(const char* text, char* host, int host_size, unsigned short* port,
                     unsigned short default_port) {
    const char* colon = std::strrchr(text, ':');
    size_t host_len = colon ? static_cast<size_t>(colon - text) : std::strlen(text);
    if (host_len == 0 || host_len >= static_cast<size_t>(host_size)) return false;
    std::memcpy(host, text, host_len);
    host[host_len] = '\0';
    *port = default_port;
    if (colon) {
        errno = 0;
        char* end = nullptr;
        long p = std::strtol(colon + 1, &end, 10);
        if (errno != 0 || end == colon + 1 || *end != '\0' || p < 1 || p > 65535) return false;
        *port = static_cast<unsigned short>(p);
    }
    return true;
}
