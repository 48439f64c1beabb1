// rtnetlink operations of the Linux host, over libnl: links, IPv4 addresses and the main
// routing table. Addresses are in network byte order. Results are 0 or a negative libnl code.
#pragma once

#include <cstdint>
#include <vector>

struct KernelRoute {
    uint32_t dst = 0;
    int prefix = 0;
    uint32_t gateway = 0;        // 0: none (reached directly on oif)
    int oif = 0;
    uint32_t priority = 0;       // the metric
    uint8_t protocol = 4;        // RTPROT_STATIC
    uint8_t scope = 0;           // RT_SCOPE_UNIVERSE
    uint8_t type = 1;            // RTN_UNICAST
    uint32_t prefsrc = 0;        // 0: none
    uint32_t nh_flags = 0;       // RTNH_F_ONLINK and the like
};

struct KernelAddress {
    int index;
    uint32_t local;
    int prefix;
};

namespace netlink {

// Unicast IPv4 routes of the main table; one entry per next hop.
int list_routes(std::vector<KernelRoute>& out);
// Creates the route (no exclusive flag: a route to the same destination through another next
// hop may exist beside it, as with the host's route command). -NLE_EXIST when it exists.
int add_route(const KernelRoute& route);
// Deletes the route matching destination, prefix, next hop, interface and metric, and with
// `match_origin` also its protocol (so a route someone else made the same way stays).
int delete_route(const KernelRoute& route, bool match_origin = false);
// IPv4 addresses in the kernel's order (an interface's primary address first).
int list_addresses(std::vector<KernelAddress>& out);
// Removes every IPv4 address of the interface and gives it this one; the kernel's route to its
// subnet gets `metric`.
int replace_address(int index, uint32_t local, int prefix, uint32_t metric);
// Link MTU (0: leave) and administrative state (-1 leave, 0 down, 1 up).
int set_link(int index, int mtu, int up);

// IPv6 to the outside refused (true) or allowed again (false): "unreachable" routes for ::/1
// and 8000::/1 in the main table at metric 1, which take precedence over any IPv6 default route
// and leave the host's own on-link networks alone. Making them on a host without IPv6 succeeds
// (there is nothing to refuse); taking away routes that are gone already succeeds too.
int block_ipv6_outside(bool blocked);

// Mask text helpers shared by the Linux host.
int prefix_of_mask(uint32_t mask_be);     // -1 unless the mask is a run of leading ones
uint32_t mask_of_prefix(int prefix);      // network order

}  // namespace netlink

// --- watching the host's network ---
#include "tunnel/host/host.h"

struct nl_sock;

namespace netlink {

// A socket that hears of every change of links, IPv4 addresses and IPv4 routes, never blocking
// its reader; null when it cannot be made. In the network namespace of the calling thread.
nl_sock* watch_open();
void watch_close(nl_sock* sock);
// The changes heard since the last call: at most `capacity` events, one HOST_NET_OVERFLOW when
// the kernel dropped some (the socket's buffer ran full) or more came than fit. Never blocks.
int watch_read(nl_sock* sock, HostNetworkEvent* out, int capacity);

// The kernel's choice of route to `dst` (network order) now: output interface, gateway (0 when
// on-link) and preferred source (0 when none). 0, or a negative libnl code (unreachable).
struct KernelPath {
    int oif = 0;
    uint32_t gateway = 0;
    uint32_t source = 0;
};
int lookup_route(uint32_t dst, KernelPath* out);

}  // namespace netlink
