// Public calls of the tunnel service: the only way the window (and tarnwick-cli) drives a
// VPN connection. All seven are made from one thread; progress is read by polling
// tunnel_state (and tunnel_info while connected).
#pragma once

#include <cstdint>

// What the window reads while connected. Texts are NUL-terminated, at most 15 characters.
struct TunnelInfo {
    int32_t mtu;
    char gateway_lan_ip[16];
    char gateway_lan_mask[16];
    char local_ip[16];
    char local_mask[16];
    int32_t seconds;  // whole seconds since the current session was opened
};

// What the window's details box shows while connected: the path and figures the engine keeps
// for the session, the frames the relay carried in it, and when the connection came up.
struct TunnelDetails {
    TunnelInfo info;            // as tunnel_info fills it
    int32_t path;               // 1 the gateway's local address, 2 its public endpoint (a punched
                                // hole), 3 and 4 further candidates the server named
    char peer_addr[100];        // the gateway's end of the path, and its port
    int32_t peer_port;
    int32_t nat_type;           // this side's NAT type, and the gateway's as it reported it
    int32_t peer_nat_type;
    uint32_t rtt_us;            // round trip of the path; 0 = not measured yet
    float tx_rate;              // KiB per second over the engine's last measuring period
    float rx_rate;
    float tx_loss;              // percent of stream segments resent: by this side, by the gateway
    float rx_loss;
    uint64_t frames_sent;       // Ethernet frames (and their bytes) the relay carried in this
    uint64_t bytes_sent;        // session: handed to the engine, and written to the adapter
    uint64_t frames_received;
    uint64_t bytes_received;
    int64_t connected_at;       // seconds since 1970 when the connection last came up
    int64_t connected_seconds;  // seconds since then
};

// State codes reported by tunnel_state. Negative session failures (-1..-9) are passed through
// from the engine's session state; -9..-11 also come from login refusals; -12 and -13 end a
// session whose configuration could not be applied safely.
enum TunnelStateCode : int32_t {
    TUNNEL_NOT_STARTED = -999,
    TUNNEL_NO_TARGET = -998,
    TUNNEL_CONNECTING = 0,
    TUNNEL_CONNECTED = 1,
    TUNNEL_GATEWAY_OFFLINE = -1,
    TUNNEL_SERVER_REFUSED = -2,
    TUNNEL_SESSION_TIMEOUT = -3,
    TUNNEL_GATEWAY_CLOSED = -4,
    TUNNEL_SERVER_SILENT = -6,
    TUNNEL_PUNCH_FAILED = -7,
    TUNNEL_GATEWAY_SILENT = -8,
    TUNNEL_GATEWAY_FULL = -9,
    TUNNEL_AUTH_FAILED = -10,
    TUNNEL_ACCOUNT_IN_USE = -11,
    // The gateway's configuration was refused (an implausible tunnel address, mask, LAN or tunnel
    // gateway, or one that would capture the engine's own traffic): nothing was applied.
    TUNNEL_CONFIG_REFUSED = -12,
    // A host configuration step failed (MTU, address, DNS, or the address never showed): what
    // was applied has been undone.
    TUNNEL_HOST_CONFIG_FAILED = -13,
};

int tunnel_start(const char* host, uint16_t port);
int tunnel_connect(const char* serial, const char* account, const char* password);
void tunnel_disconnect();
void tunnel_set_default_route(int flag);
int tunnel_state();
int tunnel_info(TunnelInfo* out);
// -1 when out is null or not connected (as tunnel_info); else fills out and returns 0. Reads
// what the service published, never waits for the service.
int tunnel_details(TunnelDetails* out);
void tunnel_stop();
