// Host network configuration for a session (MTU, media, address, DNS) and its restore.
#include <cstring>

#include "base/runtime.h"
#include "tunnel/host/host_logic.h"

namespace {
constexpr int kAddressChecks = 60;
}

int adapter_has_address(TunnelServiceState& s, HostInterface& host) {
    char first[16] = {};
    if (host.first_address(s.adapter_index, first) != 1) return 0;
    return strcmp(first, s.local_ip) == 0 ? 1 : 0;
}

int configure_host(TunnelServiceState& s, HostInterface& host) {
    remember_default_gateway(s, host);
    host.set_mtu(s.adapter_index, s.mtu);
    adapter_set_media(s, 1);
    remove_tunnel_routes(s, host);
    // A second configuration in a session has just removed the default route that an earlier
    // pass moved into the tunnel; put the host's own back so the next pass moves it again
    // instead of leaving the host with no default route for the rest of the session.
    if (s.default_replaced == 1) {
        host.route_add_via("0.0.0.0", "0.0.0.0", s.saved_gateway, 0);
        s.default_replaced = 0;
    }
    host.set_address(s.adapter_index, s.local_ip, s.local_mask);
    for (int check = 0; check < kAddressChecks; ++check) {
        if (adapter_has_address(s, host) == 1) break;
        sleep_seconds(1);
    }
    if (s.default_route == 1) host.set_dns(s.adapter_index, s.tunnel_gateway);
    s.host_configured = 1;
    return 0;
}

int restore_host(TunnelServiceState& s, HostInterface& host) {
    remove_tunnel_routes(s, host);
    adapter_set_media(s, 0);
    s.host_configured = 0;
    s.adapter_metric = 0;
    if (s.default_replaced == 1) {
        host.route_add_via("0.0.0.0", "0.0.0.0", s.saved_gateway, 0);
        host.restore_dns(s.adapter_index);
        s.default_replaced = 0;
    }
    // Whatever the host still records as changed for the tunnel (the DNS set without the
    // default route ever having moved, default routes beyond the one given back) is undone
    // here too, and the record dropped.
    host.recover();
    return 0;
}
