/*
 * IPv4 helpers over the host socket layer: opening a bound UDP socket, checking and resolving
 * address texts, formatting addresses, comparing endpoints and listing the host's interface
 * addresses. Resolution tries the strict dotted-number check and inet_addr first and asks
 * getaddrinfo only when that fails. local_ipv4_list takes the host's addresses and hands them to
 * ipv4_list_join, which formats each with ipv4_to_text and joins them with commas.
 */
#include "p2p/net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Any failure returns 0, never a descriptor; a socket that cannot be bound is closed before
// returning.
int32_t udp_open(uint16_t port, const char* bind_text) {
    int32_t sock = udp_socket();
    if (sock <= 0) return 0;
    if (!udp_bind(sock, port, bind_text)) {
        udp_close(&sock);
        return 0;
    }
    return sock;
}

int addr_is_ipv4_text(const char* text) {
    if (!text) return 0;
    // Reads "%d.%d.%d.%d" like sscanf would (leading blanks and a sign allowed before each
    // number), without its undefined behaviour on numbers too large for an int.
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return 0;
            ++p;
        }
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        if (*p < '0' || *p > '9') return 0;
        long value = 0;
        while (*p >= '0' && *p <= '9') {
            // Digits past 100000 are still consumed but no longer added, so a long run stays above
            // 255 and is refused without overflowing the long.
            if (value < 100000) value = value * 10 + (*p - '0');
            ++p;
        }
        if (negative) value = -value;
        long low = part == 0 ? 1 : 0;
        if (value < low || value > 255) return 0;
    }
    return 1;  // whatever follows the fourth number is not examined
}

int addr_resolve_ipv4(const char* text, uint16_t port, sockaddr_in* out) {
    if (!out) return 0;
    std::memset(out, 0, sizeof *out);
    if (!text) return 0;
    if (addr_is_ipv4_text(text)) {
        uint32_t a = inet_addr(text);
        // Text the check let through can still be refused by inet_addr; it then goes to the name
        // lookup like a host name.
        if (a != INADDR_NONE) {
            out->sin_family = AF_INET;
            out->sin_port = htons(port);
            out->sin_addr.s_addr = a;
            return 1;
        }
    }
    udp_library_start();  // name resolution needs the socket library on some hosts
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &result) != 0 || !result) {
        if (result) freeaddrinfo(result);
        return 0;
    }
    // Only the first result is used; one shorter than a sockaddr_in counts as not resolved.
    bool ok = result->ai_addr && result->ai_addrlen >= sizeof(sockaddr_in);
    if (ok) std::memcpy(out, result->ai_addr, sizeof *out);
    freeaddrinfo(result);
    if (!ok) return 0;
    // The lookup was given no service, so the port is set here.
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return 1;
}

void addr_to_text(const sockaddr* addr, int addr_len, char* buffer, int size, uint16_t* port) {
    (void)addr_len;  // callers pass 16-byte IPv4 or larger storage; the family decides
    // A null or non-IPv4 address leaves buffer and port untouched, so a caller's preset such as
    // "?" stands.
    if (!addr || addr->sa_family != AF_INET) return;
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    if (port) *port = ntohs(in.sin_port);
    ipv4_to_text(in.sin_addr.s_addr, buffer, size);
}

bool addr_same_endpoint(const sockaddr* a, int a_len, const sockaddr* b, int b_len) {
    constexpr int IPV4 = sizeof(sockaddr_in);
    if (!a || !b || a_len < IPV4 || b_len < IPV4) return false;
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_family == AF_INET && y->sin_family == AF_INET && x->sin_port == y->sin_port &&
           x->sin_addr.s_addr == y->sin_addr.s_addr;
}

char* ipv4_to_text(uint32_t address_net, char* buffer, int size) {
    if (!buffer || size < 16) {
        errno = ENOSPC;
        return nullptr;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&address_net);
    std::snprintf(buffer, static_cast<size_t>(size), "%u.%u.%u.%u", unsigned{b[0]}, unsigned{b[1]},
                  unsigned{b[2]}, unsigned{b[3]});
    return buffer;
}

int ipv4_list_join(const uint32_t* addresses_net, int count, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (!addresses_net) return 0;
    int written = 0;
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        char text[16];
        ipv4_to_text(addresses_net[i], text, sizeof text);
        if (std::strcmp(text, "127.0.0.1") == 0) continue;
        size_t len = std::strlen(text);
        // Room for the separator, the text and the NUL.
        if (used + len + 1 >= static_cast<size_t>(size)) break;
        if (used > 0) buffer[used++] = ',';
        std::memcpy(buffer + used, text, len);
        used += len;
        ++written;
    }
    return written;
}

int local_ipv4_list(char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    constexpr int MAX = 64;
    uint32_t found[MAX];
    int count = udp_host_addresses(found, MAX);
    return ipv4_list_join(found, count, buffer, size);
}

void ipv4_network_text(const char* address, const char* mask, char* out, int size) {
    if (!out || size <= 0) return;
    uint32_t a = address ? inet_addr(address) : INADDR_NONE;
    uint32_t m = mask ? inet_addr(mask) : INADDR_NONE;
    char text[16];
    ipv4_to_text(a & m, text, sizeof text);
    std::snprintf(out, static_cast<size_t>(size), "%s", text);
}
