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
// Applies the session's configuration (MTU, media, address, DNS in default-route mode) and
// waits up to about 60 s for the address to show. Always 0.
int configure_host(TunnelServiceState& s, HostInterface& host);
// Undoes the tunnel's routes and, when the default route was moved, gives it and the DNS
// back. Always 0.
int restore_host(TunnelServiceState& s, HostInterface& host);
// 1 when the adapter's first IPv4 address is local_ip, else 0.
int adapter_has_address(TunnelServiceState& s, HostInterface& host);

// --- routes ---
// One route pass, at most every 5 s while the host is configured. `now` is seconds since
// 1970; last_route_pass is the process-wide value kept outside the record.
void maintain_routes(TunnelServiceState& s, HostInterface& host, int64_t& last_route_pass,
                     int64_t now);
int remember_default_gateway(TunnelServiceState& s, HostInterface& host);
void remove_tunnel_routes(TunnelServiceState& s, HostInterface& host);
void remove_foreign_default_routes(TunnelServiceState& s, HostInterface& host);
int find_adapter_metric(TunnelServiceState& s, HostInterface& host);
int lan_route_exists(TunnelServiceState& s, HostInterface& host, const char* dest);
int add_adapter_route(TunnelServiceState& s, HostInterface& host, const char* dest,
                      const char* mask, const char* next_hop, int32_t metric);
