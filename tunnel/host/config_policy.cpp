#include "tunnel/host/config_policy.h"

#include <cstring>

#include "platform/socket.h"

namespace {

struct Network {
    uint32_t net;  // host order
    int prefix;
};

// Ranges no gateway may route into the tunnel or hand out as an address.
constexpr Network kSpecial[] = {
    {0x00000000u, 8},   // "this network"
    {0x7F000000u, 8},   // loopback
    {0xA9FE0000u, 16},  // link-local
    {0xE0000000u, 4},   // multicast
    {0xF0000000u, 4},   // reserved, and the limited broadcast
};

uint32_t mask_of(int prefix) { return prefix <= 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

// Strict dotted quad; false for anything else (empty, names, short forms).
bool parse(const char* text, uint32_t* out) {
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

// The prefix of a mask made of leading ones, or -1.
int prefix_of(uint32_t mask) {
    int prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix))) ++prefix;
    return mask == mask_of(prefix) ? prefix : -1;
}

bool overlaps(const Network& a, const Network& b) {
    uint32_t m = mask_of(a.prefix < b.prefix ? a.prefix : b.prefix);
    return ((a.net ^ b.net) & m) == 0;
}

bool contains(const Network& n, uint32_t address) {
    return ((address ^ n.net) & mask_of(n.prefix)) == 0;
}

bool special_address(uint32_t address) {
    for (const Network& r : kSpecial) {
        if (contains(r, address)) return true;
    }
    return false;
}

bool host_address(const std::vector<HostAddress>& own, uint32_t adapter, uint32_t address) {
    for (const HostAddress& a : own) {
        uint32_t value = 0;
        if (a.if_index != adapter && parse(a.ip, &value) && value == address) return true;
    }
    return false;
}

// What a network the tunnel will route must never reach: a special range or an engine peer
// (then the engine's own datagrams would enter the tunnel that carries them).
PolicyVerdict check_network(const TunnelServiceState& s, const Network& n) {
    for (const Network& r : kSpecial) {
        if (overlaps(n, r)) return POLICY_COVERS_SPECIAL;
    }
    for (const char* peer : {s.server_addr_text, s.peer_addr_text}) {
        uint32_t address = 0;
        if (parse(peer, &address) && contains(n, address)) return POLICY_COVERS_ENGINE_PEER;
    }
    return POLICY_OK;
}

PolicyVerdict check_unicast(const char* text, uint32_t* out) {
    if (!parse(text, out)) return POLICY_NOT_AN_ADDRESS;
    return special_address(*out) ? POLICY_SPECIAL_ADDRESS : POLICY_OK;
}

}  // namespace

const char* policy_reason(PolicyVerdict verdict) {
    switch (verdict) {
    case POLICY_OK: return "accepted";
    case POLICY_NOT_AN_ADDRESS: return "not a dotted IPv4 address";
    case POLICY_BAD_MASK: return "not a usable mask";
    case POLICY_HOST_BITS: return "the destination has bits outside its mask";
    case POLICY_SPECIAL_ADDRESS:
        return "a loopback, link-local, multicast, broadcast or reserved address";
    case POLICY_SUBNET_EDGE: return "the network or broadcast address of its own subnet";
    case POLICY_HOST_ADDRESS: return "one of this host's own addresses";
    case POLICY_SAME_AS_TUNNEL: return "the same as the tunnel address";
    case POLICY_COVERS_SPECIAL:
        return "it covers loopback, link-local, multicast or reserved addresses";
    case POLICY_COVERS_ENGINE_PEER:
        return "it covers the rendezvous server or the gateway's own endpoint";
    case POLICY_DEFAULT_ROUTE: return "a default route outside default-route mode";
    case POLICY_DEFAULT_ALREADY: return "the default route already goes through the tunnel";
    }
    return "refused";
}

int32_t policy_mtu(int32_t gateway_mtu) {
    if (gateway_mtu <= 0 || gateway_mtu > TUNNEL_MTU_MAX) return TUNNEL_MTU_MAX;
    return gateway_mtu < TUNNEL_MTU_MIN ? TUNNEL_MTU_MIN : gateway_mtu;
}

PolicyResult policy_check_config(const TunnelServiceState& s, const std::vector<HostAddress>& own) {
    uint32_t adapter = s.adapter_index;

    // The tunnel address and the subnet route the host makes for it.
    uint32_t local = 0, local_mask = 0;
    if (PolicyVerdict v = check_unicast(s.local_ip, &local)) {
        return {v, "tunnel address", s.local_ip};
    }
    if (!parse(s.local_mask, &local_mask)) {
        return {POLICY_NOT_AN_ADDRESS, "tunnel mask", s.local_mask};
    }
    int local_prefix = prefix_of(local_mask);
    if (local_prefix <= 0) return {POLICY_BAD_MASK, "tunnel mask", s.local_mask};
    if (local_prefix <= 30) {
        uint32_t host_bits = local & ~local_mask;
        if (host_bits == 0 || host_bits == ~local_mask) {
            return {POLICY_SUBNET_EDGE, "tunnel address", s.local_ip};
        }
    }
    if (host_address(own, adapter, local)) {
        return {POLICY_HOST_ADDRESS, "tunnel address", s.local_ip};
    }
    if (PolicyVerdict v = check_network(s, Network{local & local_mask, local_prefix})) {
        return {v, "tunnel subnet", s.local_ip};
    }

    // The gateway's LAN. A network of 0.0.0.0 or 255.255.255.255 (a field that is no address
    // counting as all ones, as the route pass reads it) means the gateway names none.
    uint32_t lan = 0, lan_mask = 0;
    bool have_lan = parse(s.gateway_lan_ip, &lan);
    bool have_mask = parse(s.gateway_lan_mask, &lan_mask);
    uint32_t lan_network = (have_lan ? lan : 0xFFFFFFFFu) & (have_mask ? lan_mask : 0xFFFFFFFFu);
    if (lan_network != 0 && lan_network != 0xFFFFFFFFu) {
        if (PolicyVerdict v = check_unicast(s.gateway_lan_ip, &lan)) {
            return {v, "LAN address", s.gateway_lan_ip};
        }
        if (!have_mask) return {POLICY_NOT_AN_ADDRESS, "LAN mask", s.gateway_lan_mask};
        int lan_prefix = prefix_of(lan_mask);
        if (lan_prefix <= 0) return {POLICY_BAD_MASK, "LAN mask", s.gateway_lan_mask};
        if (host_address(own, adapter, lan)) {
            return {POLICY_HOST_ADDRESS, "LAN address", s.gateway_lan_ip};
        }
        if (PolicyVerdict v = check_network(s, Network{lan & lan_mask, lan_prefix})) {
            return {v, "LAN", s.gateway_lan_ip};
        }
    }

    // The tunnel gateway: next hop of every tunnel route and, in default-route mode, the DNS.
    uint32_t gateway = 0;
    if (PolicyVerdict v = check_unicast(s.tunnel_gateway, &gateway)) {
        return {v, "tunnel gateway", s.tunnel_gateway};
    }
    if (gateway == local) return {POLICY_SAME_AS_TUNNEL, "tunnel gateway", s.tunnel_gateway};
    if (host_address(own, adapter, gateway)) {
        return {POLICY_HOST_ADDRESS, "tunnel gateway", s.tunnel_gateway};
    }
    return {POLICY_OK, "", ""};
}

PolicyVerdict policy_check_route(const TunnelServiceState& s, const char* dest, const char* mask) {
    uint32_t d = 0, m = 0;
    if (!parse(dest, &d) || !parse(mask, &m)) return POLICY_NOT_AN_ADDRESS;
    int prefix = prefix_of(m);
    if (prefix < 0) return POLICY_BAD_MASK;
    if (d & ~m) return POLICY_HOST_BITS;
    if (prefix == 0) return s.default_route == 1 ? POLICY_DEFAULT_ALREADY : POLICY_DEFAULT_ROUTE;
    return check_network(s, Network{d, prefix});
}
