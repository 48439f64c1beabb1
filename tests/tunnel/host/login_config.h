// The configuration a gateway hands out in the host tests: tunnel address, the gateway's LAN,
// the tunnel gateway, and the two addresses that default-route mode pins to the old gateway.
#pragma once

#include "base/runtime.h"
#include "tunnel/service_state.h"

inline void apply_login_config(TunnelServiceState& s) {
    s.mtu = 1400;
    copy_text(s.local_ip, "10.8.0.2");
    copy_text(s.local_mask, "255.255.255.0");
    copy_text(s.gateway_lan_ip, "192.168.1.1");
    copy_text(s.gateway_lan_mask, "255.255.255.0");
    copy_text(s.tunnel_gateway, "10.8.0.1");
    copy_text(s.server_addr_text, "203.0.113.5");
    copy_text(s.peer_addr_text, "198.51.100.7");
}
