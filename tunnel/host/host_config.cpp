// Host network configuration for a session (MTU, media, address, DNS) and its restore.
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "tunnel/host/config_policy.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/roaming.h"

namespace {

// The settings it refuses come from the gateway: a flood of sessions must not flood the log.
LogLimit config_log_limit;

HostConfigResult config_failed(const char* step, const TunnelServiceState& s) {
    log_write(LogLevel::error, "host configuration: %s failed on adapter %s", step,
              s.connection_name);
    return HOST_CONFIG_FAILED;
}

HostConfigResult finish_host_config(TunnelServiceState& s, HostInterface& host) {
    if (s.default_route == 1 && host.set_dns(s.adapter_index, s.tunnel_gateway) < 0) {
        return config_failed("setting the tunnel DNS server", s);
    }
    s.host_configured = HOST_CONFIGURED;
    log_write(LogLevel::info, "host configured: %s/%s on %s, MTU %d", s.local_ip, s.local_mask,
              s.connection_name, s.mtu);
    return HOST_CONFIG_DONE;
}

// The host's default route, as the network it is on now has it: none is added when the host has
// one outside the adapter already (the network's own, made again by its DHCP client), nor when
// the saved gateway is not reachable directly on an up link (the host left that network).
void give_back_default_route(TunnelServiceState& s, HostInterface& host) {
    std::vector<HostRoute> rows;
    if (host.route_list(rows) == 0) {
        for (const HostRoute& r : rows) {
            if (r.if_index != s.adapter_index && strcmp(r.dest, "0.0.0.0") == 0 &&
                strcmp(r.mask, "0.0.0.0") == 0) {
                return;
            }
        }
    }
    if (s.saved_gateway_index == 0 && s.saved_gateway[0] == '\0') {
        log_write(LogLevel::warning, "no default route put back: the host is on no network that has one");
        return;
    }
    if (!gateway_reachable(s, host, s.saved_gateway, nullptr)) {
        log_write(LogLevel::warning,
                  "no default route put back: its gateway %s is not reachable on any up link",
                  s.saved_gateway[0] ? s.saved_gateway : "(none)");
        return;
    }
    host.route_add_via("0.0.0.0", "0.0.0.0", s.saved_gateway, 0);
}

}  // namespace

int adapter_has_address(TunnelServiceState& s, HostInterface& host) {
    char first[16] = {};
    if (host.first_address(s.adapter_index, first) != 1) return 0;
    return strcmp(first, s.local_ip) == 0 ? 1 : 0;
}

int check_gateway_config(TunnelServiceState& s, HostInterface& host) {
    std::vector<HostAddress> own;
    if (host.address_list(own) < 0) {
        log_write(LogLevel::error,
                  "gateway configuration not applied: the host's addresses cannot be read");
        return -1;
    }
    PolicyResult r = policy_check_config(s, own);
    if (r.verdict == POLICY_OK) return 0;
    int32_t held = 0;
    if (log_limit_pass(config_log_limit, time_monotonic_seconds(), 10, 60, &held)) {
        log_write(
            LogLevel::warning,
            "gateway configuration refused: %s %s: %s (tunnel %s/%s, LAN %s/%s, tunnel gateway "
            "%s)%s",
            r.field, r.value, policy_reason(r.verdict), s.local_ip, s.local_mask, s.gateway_lan_ip,
            s.gateway_lan_mask, s.tunnel_gateway, held > 0 ? "; earlier lines were held back" : "");
    }
    return -1;
}

HostConfigResult configure_host(TunnelServiceState& s, HostInterface& host, int64_t now) {
    remember_default_gateway(s, host);
    // From here on a restore undoes whatever the steps below manage to apply.
    s.host_configured = HOST_CONFIGURING;
    s.address_checks = 0;
    s.next_address_check = now;
    if (host.set_mtu(s.adapter_index, s.mtu) < 0) return config_failed("setting the MTU", s);
    adapter_set_media(s, 1);
    remove_tunnel_routes(s, host);
    // A second configuration in a session has just removed the default route that an earlier
    // pass moved into the tunnel; put the host's own back so the next pass moves it again
    // instead of leaving the host with no default route for the rest of the session.
    if (s.default_replaced == 1) {
        host.route_add_via("0.0.0.0", "0.0.0.0", s.saved_gateway, 0);
        s.default_replaced = 0;
    }
    // IPv6 is refused only while the tunnel holds the default route.
    if (s.ipv6_blocked == 1) {
        host.set_ipv6_blocked(0);
        s.ipv6_blocked = 0;
    }
    if (host.set_address(s.adapter_index, s.local_ip, s.local_mask) < 0) {
        return config_failed("setting the tunnel address", s);
    }
    return continue_host_config(s, host, now);
}

HostConfigResult continue_host_config(TunnelServiceState& s, HostInterface& host, int64_t now) {
    if (s.host_configured == HOST_CONFIGURED) return HOST_CONFIG_DONE;
    if (s.host_configured != HOST_CONFIGURING) return HOST_CONFIG_FAILED;
    if (now < s.next_address_check) return HOST_CONFIG_WAITING;
    ++s.address_checks;
    if (adapter_has_address(s, host) == 1) return finish_host_config(s, host);
    if (s.address_checks >= HOST_ADDRESS_CHECKS) {
        log_write(LogLevel::error, "host configuration: the address %s never showed on adapter %s",
                  s.local_ip, s.connection_name);
        return HOST_CONFIG_FAILED;
    }
    s.next_address_check = now + 1;
    return HOST_CONFIG_WAITING;
}

int restore_host(TunnelServiceState& s, HostInterface& host) {
    remove_tunnel_routes(s, host);
    adapter_set_media(s, 0);
    s.host_configured = HOST_NOT_CONFIGURED;
    s.adapter_metric = 0;
    if (s.default_replaced == 1) {
        give_back_default_route(s, host);
        host.restore_dns(s.adapter_index);
        s.default_replaced = 0;
    }
    s.removed_default_count = 0;
    if (s.ipv6_blocked == 1) {
        host.set_ipv6_blocked(0);
        s.ipv6_blocked = 0;
    }
    // Whatever the host still records as changed for the tunnel (the DNS set without the
    // default route ever having moved, default routes beyond the one given back) is undone
    // here too, and the record dropped.
    host.recover();
    return 0;
}
