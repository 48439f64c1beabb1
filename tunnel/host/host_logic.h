// The tunnel service's host logic: the virtual adapter, the host network configuration for a
// session and its restore, and the route pass. Every function works on the state record and
// the host it is given, so the same code runs on the Linux host and on the recording fake.
#pragma once

#include <cstdint>

#include "tunnel/host/host.h"
#include "tunnel/service_state.h"

// --- virtual adapter ---
// Opens the adapter for tunnel_start: one discovery pass, and if it fails, the driver is
// loaded once and the pass repeated. Also undoes what a run that died left on the host.
// 0 when an adapter is open, -1 otherwise.
int open_adapter(TunnelServiceState& s, HostInterface& host);
int find_adapter(TunnelServiceState& s, HostInterface& host);
int install_driver(HostInterface& host);
// The adapter operations below use the adapter the record holds (none: -1 or nothing).
int adapter_get_mac(TunnelServiceState& s, uint8_t mac[6]);
void adapter_set_media(TunnelServiceState& s, int32_t connected);
int adapter_read(TunnelServiceState& s, uint8_t* buffer, int size);
int adapter_read_queued(TunnelServiceState& s, uint8_t* buffer, int size);
int adapter_write(TunnelServiceState& s, const uint8_t* buffer, int size);
// Closes the adapter; a reader blocked in adapter_read wakes with -1.
void close_adapter(TunnelServiceState& s);

// --- host network configuration ---
// Where a configuration stands after configure_host or continue_host_config.
enum HostConfigResult : int32_t {
    HOST_CONFIG_FAILED = -1,  // a step failed (logged); the caller ends the session
    HOST_CONFIG_WAITING = 0,  // waiting for the address: continue_host_config in later cycles
    HOST_CONFIG_DONE = 1,     // host_configured is HOST_CONFIGURED
};
// Checks for the adapter's address: one at once, then one a second, 60 in all.
constexpr int HOST_ADDRESS_CHECKS = 60;

// Applies the session's configuration (MTU, media, address) and makes the first address check;
// the rest of the wait goes on in continue_host_config, so no caller ever blocks on it. From
// its start host_configured is no longer HOST_NOT_CONFIGURED, so restore_host undoes whatever
// was applied, however the configuration ends. `now` is monotonic seconds.
HostConfigResult configure_host(TunnelServiceState& s, HostInterface& host, int64_t now);
// One step of the address wait while host_configured is HOST_CONFIGURING: a check when its
// second has come; once the address shows, the tunnel DNS in default-route mode, and the host
// is configured. HOST_CONFIG_FAILED when the address never showed or the DNS could not be set.
HostConfigResult continue_host_config(TunnelServiceState& s, HostInterface& host, int64_t now);
// Undoes the tunnel's routes and, when the default route was moved, gives it, the DNS and IPv6
// back. Always 0.
int restore_host(TunnelServiceState& s, HostInterface& host);
// 1 when the adapter's first IPv4 address is local_ip, else 0.
int adapter_has_address(TunnelServiceState& s, HostInterface& host);
// The gateway's configuration in the record checked against the host's own addresses
// (config_policy.h); a refusal is logged. 0, or -1 when the configuration must not be applied.
int check_gateway_config(TunnelServiceState& s, HostInterface& host);

// --- routes ---
// Metric of the route made directly on the adapter to a tunnel gateway outside the tunnel's
// subnet (always so with a /32 tunnel mask, where the host makes no subnet route); the other
// tunnel routes then take the same metric.
constexpr int32_t TUNNEL_DEVICE_ROUTE_METRIC = 50;

// One route pass, at most every ROUTE_PASS_SECONDS while the host is configured. `now` is
// monotonic seconds; last_route_pass is the process-wide value kept outside the record.
constexpr int64_t ROUTE_PASS_SECONDS = 5;
void maintain_routes(TunnelServiceState& s, HostInterface& host, int64_t& last_route_pass,
                     int64_t now);
int remember_default_gateway(TunnelServiceState& s, HostInterface& host);
void remove_tunnel_routes(TunnelServiceState& s, HostInterface& host);
void remove_foreign_default_routes(TunnelServiceState& s, HostInterface& host);
int find_adapter_metric(TunnelServiceState& s, HostInterface& host);
int lan_route_exists(TunnelServiceState& s, HostInterface& host, const char* dest);
int add_adapter_route(TunnelServiceState& s, HostInterface& host, const char* dest,
                      const char* mask, const char* next_hop, int32_t metric);
