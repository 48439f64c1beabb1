// Route management: the tunnel's routes on the adapter, the default route moved into the
// tunnel with host routes pinned to the old gateway, and their removal. Rows are compared
// with the service's dotted texts byte for byte.
#include "platform/socket.h"
#include "base/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "p2p/net.h"
#include "tunnel/host/config_policy.h"
#include "tunnel/host/host_logic.h"

namespace {


uint32_t ipv4_value(const char* text) { return ntohl(inet_addr(text)); }

// A snapshot of the forward table in a stable order: destination, mask, then metric, so the
// route the host prefers among equal destinations comes first. False when unreadable.
bool read_forward_table(HostInterface& host, std::vector<HostRoute>& rows) {
    rows.clear();
    if (host.route_list(rows) < 0) return false;
    std::stable_sort(rows.begin(), rows.end(), [](const HostRoute& a, const HostRoute& b) {
        return std::make_tuple(ipv4_value(a.dest), ipv4_value(a.mask), a.metric) <
               std::make_tuple(ipv4_value(b.dest), ipv4_value(b.mask), b.metric);
    });
    return true;
}

bool same_text(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Pushed routes come from the gateway: their refusals pass a limit.
LogLimit route_log_limit;

// True when the tunnel gateway lies outside the tunnel's subnet (always with a /32 mask): the
// host then has no route that reaches it on the adapter, and one is made directly there.
bool gateway_off_subnet(const TunnelServiceState& s) {
    uint32_t mask = ipv4_value(s.local_mask);
    return (ipv4_value(s.tunnel_gateway) & mask) != (ipv4_value(s.local_ip) & mask);
}

// The route to the tunnel gateway directly on the adapter, made when the gateway is outside the
// tunnel's subnet and put back when it went missing; shown with the tunnel address as its next
// hop, as the host's own subnet route is. The metric of the routes on the adapter (0 when the
// forward table cannot be read).
int32_t ensure_gateway_route(TunnelServiceState& s, HostInterface& host) {
    std::vector<HostRoute> rows;
    if (!read_forward_table(host, rows)) return 0;
    int32_t metric = s.adapter_metric > 0 ? s.adapter_metric : TUNNEL_DEVICE_ROUTE_METRIC;
    for (const HostRoute& row : rows) {
        if (row.if_index == s.adapter_index && same_text(row.dest, s.tunnel_gateway) &&
            same_text(row.mask, "255.255.255.255") && same_text(row.next_hop, s.local_ip)) {
            return row.metric;
        }
    }
    HostRoute row{};
    copy_text(row.dest, sizeof row.dest, s.tunnel_gateway);
    copy_text(row.mask, sizeof row.mask, "255.255.255.255");
    copy_text(row.next_hop, sizeof row.next_hop, s.local_ip);
    row.if_index = s.adapter_index;
    row.metric = metric;
    row.on_link = 1;
    if (host.route_create(row) < 0) {
        log_write(LogLevel::error, "route to the tunnel gateway %s on %s could not be made",
                  s.tunnel_gateway, s.connection_name);
        return 0;
    }
    return metric;
}

// Host routes for the engine's two peers through the host's own default route (its interface
// and next hop, never the adapter), so that moving the default route into the tunnel cannot
// take the engine's own datagrams with it. True when both are in place (or the host had no
// default route that could have carried them).
bool pin_engine_peers(TunnelServiceState& s, HostInterface& host) {
    if (s.saved_gateway_index == 0 || s.saved_gateway_index == s.adapter_index) return true;
    std::vector<HostRoute> rows;
    if (!read_forward_table(host, rows)) return false;
    bool pinned = true;
    for (const char* peer : {s.server_addr_text, s.peer_addr_text}) {
        if (peer[0] == '\0') continue;
        bool present = std::any_of(rows.begin(), rows.end(), [&](const HostRoute& r) {
            return same_text(r.dest, peer) && same_text(r.mask, "255.255.255.255") &&
                   r.if_index == s.saved_gateway_index && same_text(r.next_hop, s.saved_gateway);
        });
        if (present) continue;
        if (host.route_add_via(peer, "255.255.255.255", s.saved_gateway, s.saved_gateway_index) <
            0) {
            log_write(LogLevel::error,
                      "host route to %s through %s could not be made; the default route "
                      "stays where it is",
                      peer, s.saved_gateway);
            pinned = false;
        }
    }
    return pinned;
}

// All traffic into the tunnel: the engine's peers pinned first, IPv6 to the outside refused
// (the tunnel carries IPv4 only), the tunnel's default route made, and only then every other
// default route taken away. Anything that fails leaves the host's own default route in place;
// the next pass tries again.
void move_default_route(TunnelServiceState& s, HostInterface& host) {
    if (!pin_engine_peers(s, host)) return;
    if (s.ipv6_blocked == 0) {
        if (host.set_ipv6_blocked(1) < 0) {
            log_write(LogLevel::error,
                      "IPv6 to the outside could not be blocked; the default route stays "
                      "where it is");
            return;
        }
        s.ipv6_blocked = 1;
    }
    if (host.route_add_via("0.0.0.0", "0.0.0.0", s.tunnel_gateway, s.adapter_index) < 0) {
        log_write(LogLevel::error, "default route through %s on %s could not be made",
                  s.tunnel_gateway, s.connection_name);
        host.set_ipv6_blocked(0);
        s.ipv6_blocked = 0;
        return;
    }
    remove_foreign_default_routes(s, host);
    s.default_replaced = 1;
    log_write(LogLevel::info, "default route moved into the tunnel through %s", s.tunnel_gateway);
}

}  // namespace

int remember_default_gateway(TunnelServiceState& s, HostInterface& host) {
    std::vector<HostRoute> rows;
    if (!read_forward_table(host, rows)) return 0;
    for (const HostRoute& row : rows) {
        if (row.if_index != s.adapter_index && same_text(row.dest, "0.0.0.0")) {
            copy_text(s.saved_gateway, sizeof s.saved_gateway, row.next_hop);
            s.saved_gateway_index = row.if_index;
            return 1;
        }
    }
    s.saved_gateway_index = 0;
    return 0;
}

void remove_tunnel_routes(TunnelServiceState& s, HostInterface& host) {
    std::vector<HostRoute> rows;
    if (!read_forward_table(host, rows)) return;
    for (const HostRoute& row : rows) {
        if (row.if_index == s.adapter_index || same_text(row.dest, s.server_addr_text) ||
            same_text(row.dest, s.peer_addr_text)) {
            host.route_delete(row);
        }
    }
}

void remove_foreign_default_routes(TunnelServiceState& s, HostInterface& host) {
    std::vector<HostRoute> rows;
    if (!read_forward_table(host, rows)) return;
    for (const HostRoute& row : rows) {
        if (row.if_index != s.adapter_index && same_text(row.dest, "0.0.0.0")) {
            if (host.route_delete(row) == 0 && s.removed_default_count < TUNNEL_MAX_REMOVED_DEFAULTS) {
                s.removed_defaults[s.removed_default_count++] = row;
            }
        }
    }
}

int find_adapter_metric(TunnelServiceState& s, HostInterface& host) {
    std::vector<HostRoute> rows;
    if (!read_forward_table(host, rows)) return -1;
    for (const HostRoute& row : rows) {
        if (row.if_index == s.adapter_index && same_text(row.next_hop, s.local_ip)) {
            return row.metric;
        }
    }
    return -1;
}

int lan_route_exists(TunnelServiceState& s, HostInterface& host, const char* dest) {
    std::vector<HostRoute> rows;
    if (!read_forward_table(host, rows)) return 0;
    for (const HostRoute& row : rows) {
        if (row.if_index == s.adapter_index && same_text(row.dest, dest) &&
            same_text(row.next_hop, s.tunnel_gateway)) {
            return 1;
        }
    }
    return 0;
}

int add_adapter_route(TunnelServiceState& s, HostInterface& host, const char* dest,
                      const char* mask, const char* next_hop, int32_t metric) {
    HostRoute row{};
    copy_text(row.dest, sizeof row.dest, dest);
    copy_text(row.mask, sizeof row.mask, mask);
    copy_text(row.next_hop, sizeof row.next_hop, next_hop);
    row.if_index = s.adapter_index;
    row.metric = metric;
    row.on_link = 0;
    if (host.route_create(row) == 0) return 1;
    int32_t held = 0;
    if (log_limit_pass(route_log_limit, time_monotonic_seconds(), 20, 60, &held)) {
        log_write(LogLevel::error, "route %s/%s through %s on %s could not be made%s", dest, mask,
                  next_hop, s.connection_name, held > 0 ? "; earlier lines were held back" : "");
    }
    return 0;
}

void maintain_routes(TunnelServiceState& s, HostInterface& host, int64_t& last_route_pass,
                     int64_t now) {
    if (s.host_configured != HOST_CONFIGURED) return;
    // A clock that went back (only a test clock can) must not hold the passes off.
    if (now >= last_route_pass && now - last_route_pass < ROUTE_PASS_SECONDS) return;

    int32_t device_metric = gateway_off_subnet(s) ? ensure_gateway_route(s, host) : 0;
    if (s.adapter_metric <= 0) s.adapter_metric = find_adapter_metric(s, host);
    if (s.adapter_metric <= 0 && device_metric > 0) s.adapter_metric = device_metric;
    if (s.adapter_metric <= 0) {
        last_route_pass = now;  // the adapter's subnet route is not there yet
        return;
    }

    // The gateway's LAN, put back in every pass if it disappears.
    char network[16];
    ipv4_network_text(s.gateway_lan_ip, s.gateway_lan_mask, network, sizeof network);
    if (!same_text(network, "0.0.0.0") && !same_text(network, "255.255.255.255") &&
        !lan_route_exists(s, host, network)) {
        add_adapter_route(s, host, network, s.gateway_lan_mask, s.tunnel_gateway,
                          s.adapter_metric);
    }

    // The pushed route list, once per session; a route the policy refuses is skipped.
    if (s.lan_routes_added == 0 && s.route_count > 0) {
        int count = std::min(s.route_count, TUNNEL_MAX_ROUTES);
        for (int i = 0; i < count; ++i) {
            const TunnelRoute& r = s.routes[i];
            PolicyVerdict v = policy_check_route(s, r.dest, r.mask);
            if (v != POLICY_OK) {
                int32_t held = 0;
                if (log_limit_pass(route_log_limit, now, 20, 60, &held)) {
                    log_write(LogLevel::warning, "pushed route %s/%s skipped: %s%s", r.dest, r.mask,
                              policy_reason(v), held > 0 ? "; earlier lines were held back" : "");
                }
                continue;
            }
            add_adapter_route(s, host, r.dest, r.mask, s.tunnel_gateway, s.adapter_metric);
        }
        s.lan_routes_added = 1;
    }

    if (s.default_route == 1 && s.default_replaced == 0) move_default_route(s, host);

    last_route_pass = now;
}
