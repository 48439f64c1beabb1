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

#include "p2p/net.h"
#include "tunnel/host/host_logic.h"

namespace {

constexpr int64_t kRoutePassSeconds = 5;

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


}  // namespace

int remember_default_gateway(TunnelServiceState& s, HostInterface& host) {
    std::vector<HostRoute> rows;
    if (!read_forward_table(host, rows)) return 0;
    for (const HostRoute& row : rows) {
        if (row.if_index != s.adapter_index && same_text(row.dest, "0.0.0.0")) {
            copy_text(s.saved_gateway, sizeof s.saved_gateway, row.next_hop);
            return 1;
        }
    }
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
            host.route_delete(row);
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
    return host.route_create(row) == 0 ? 1 : 0;
}

void maintain_routes(TunnelServiceState& s, HostInterface& host, int64_t& last_route_pass,
                     int64_t now) {
    if (s.host_configured == 0) return;
    // A clock set back must not hold the passes off until it has caught up again.
    if (now >= last_route_pass && now - last_route_pass < kRoutePassSeconds) return;

    if (s.adapter_metric <= 0) s.adapter_metric = find_adapter_metric(s, host);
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

    // The pushed route list, once per session.
    if (s.lan_routes_added == 0 && s.route_count > 0) {
        int count = std::min(s.route_count, TUNNEL_MAX_ROUTES);
        for (int i = 0; i < count; ++i) {
            add_adapter_route(s, host, s.routes[i].dest, s.routes[i].mask, s.tunnel_gateway,
                              s.adapter_metric);
        }
        s.lan_routes_added = 1;
    }

    // All traffic into the tunnel: pin the engine's two peers to the old gateway first, so its
    // own datagrams never enter the tunnel, then take every other default route away. When
    // the tunnel's default route cannot be made, the host keeps its own and the next pass
    // tries again: taking it away would leave the host with no default route at all.
    if (s.default_route == 1 && s.default_replaced == 0) {
        host.route_add_via(s.server_addr_text, "255.255.255.255", s.saved_gateway, 0);
        host.route_add_via(s.peer_addr_text, "255.255.255.255", s.saved_gateway, 0);
        if (host.route_add_via("0.0.0.0", "0.0.0.0", s.tunnel_gateway, s.adapter_index) == 0) {
            remove_foreign_default_routes(s, host);
            s.default_replaced = 1;
        }
    }

    last_route_pass = now;
}
