// What a gateway may set on this host. The login reply's configuration (tunnel address and mask,
// the gateway's LAN, the tunnel gateway, the MTU) and every pushed route are checked here before
// anything touches the host; the callers log each refusal with policy_reason.
//
// What a refusal means:
// - a pushed route that fails is skipped (the rest of the list still goes in);
// - a tunnel address, LAN or tunnel gateway that fails makes the whole configuration unusable:
//   the session ends with TUNNEL_CONFIG_REFUSED;
// - the MTU is never refused, only brought into the range one frame can carry.
#pragma once

#include <cstdint>
#include <vector>

#include "tunnel/host/host.h"
#include "tunnel/service_state.h"

// Why a setting was refused. POLICY_OK is 0; every other value names one reason.
enum PolicyVerdict : int32_t {
    POLICY_OK = 0,
    POLICY_NOT_AN_ADDRESS,   // not a dotted IPv4 address
    POLICY_BAD_MASK,         // not a run of leading ones, or (tunnel mask) no ones at all
    POLICY_HOST_BITS,        // a route's destination has bits outside its mask
    POLICY_SPECIAL_ADDRESS,  // this-network, loopback, link-local, multicast, reserved, broadcast
    POLICY_SUBNET_EDGE,      // the network or broadcast address of its own subnet
    POLICY_HOST_ADDRESS,     // one of this host's own addresses (on another interface)
    POLICY_SAME_AS_TUNNEL,   // the tunnel gateway is the tunnel address itself
    POLICY_COVERS_SPECIAL,   // overlaps this-network, loopback, link-local, multicast or reserved
    POLICY_COVERS_ENGINE_PEER,  // covers the rendezvous server or the gateway's own endpoint
    POLICY_DEFAULT_ROUTE,       // prefix 0 outside default-route mode
    POLICY_DEFAULT_ALREADY,     // prefix 0 in default-route mode: the route pass makes that one
};

// A short English reason for the log.
const char* policy_reason(PolicyVerdict verdict);

// The largest IP MTU one frame datagram carries: 8 bytes of tunnel header plus the frame rounded
// up to 8 must fit 1492 bytes, so at most 1480 bytes of Ethernet, 14 of them its header.
constexpr int32_t TUNNEL_MTU_MAX = 1466;
// The smallest MTU every IPv4 host must accept.
constexpr int32_t TUNNEL_MTU_MIN = 576;

// The MTU to apply for the gateway's value: the gateway's, but never above TUNNEL_MTU_MAX
// (larger packets could never pass) nor below TUNNEL_MTU_MIN; 0 or less means the gateway named
// none, and the largest that fits is taken.
int32_t policy_mtu(int32_t gateway_mtu);

// The configuration field that failed a check, and why.
struct PolicyResult {
    PolicyVerdict verdict;
    const char* field;  // "tunnel address", "tunnel mask", "LAN address", ...; "" when OK
    const char* value;  // the refused text (in the record); "" when OK
};

// Checks the configuration of an accepted login reply held in the record (local_ip, local_mask,
// gateway_lan_ip, gateway_lan_mask, tunnel_gateway) against the engine's two peers
// (server_addr_text, peer_addr_text) and the host's own addresses outside the adapter:
// - the tunnel address is plain unicast, not its subnet's edge, not the host's own, and its
//   subnet (the route the host makes for it) covers neither engine peer nor a special range;
// - the LAN, unless the gateway names none (its network is 0.0.0.0 or 255.255.255.255, which
//   adds no route), has a plain unicast address that is not the host's own, a contiguous mask,
//   and a network that covers neither engine peer nor a special range;
// - the tunnel gateway is plain unicast, neither the tunnel address nor the host's own.
PolicyResult policy_check_config(const TunnelServiceState& s, const std::vector<HostAddress>& own);

// Checks one pushed route (dest, mask as received): contiguous mask, no host bits, no prefix 0
// (outside default-route mode it would take all traffic; in it the route pass owns that route),
// covering neither engine peer nor a special range.
PolicyVerdict policy_check_route(const TunnelServiceState& s, const char* dest, const char* mask);
