// The tunnel service's one state record, and the two process-wide values kept beside it.
//
// Threads: the window's calls and the supervisor's cycle are serialised by the service; the
// adapter reader thread and the engine's frame callback read `running`, `adapter`, `session`
// and `login_phase` without that serialisation, so those are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/runtime.h"
#include "p2p/p2p.h"
#include "tunnel/frame_merge.h"
#include "tunnel/host/host.h"

constexpr int TUNNEL_MAX_ROUTES = 512;
constexpr int TUNNEL_MAX_REMOVED_DEFAULTS = 8;

// Values of host_configured.
enum HostConfigState : int32_t {
    HOST_NOT_CONFIGURED = 0,
    HOST_CONFIGURED = 1,   // the configuration is applied; routes are maintained
    HOST_CONFIGURING = 2,  // settings applied, waiting for the adapter's address to show
};

struct TunnelRoute {
    char dest[16];
    char mask[16];
};

// The sink of TunnelServiceState::joiner (tunnel/relay.cpp): writes a joined or a plain frame
// to the adapter of the record `state` points to.
void relay_write_joined(void* state, const VnetHeader& header, const uint8_t* frame, int size);

struct TunnelServiceState {
    std::atomic<int32_t> running{0};            // supervisor and adapter reader loop while non-zero
    // The host whose adapter is open; null when no adapter is open. Adapter reads and writes go
    // through it; the object itself outlives the service.
    std::atomic<HostInterface*> adapter{nullptr};
    uint32_t adapter_index = 0;                 // IPv4 interface index of the adapter
    char adapter_guid[256] = {};                // adapter name as the host lists it
    int32_t adapter_metric = 0;                 // metric of routes on the adapter; 0 = not yet known
    char connection_name[256] = {};             // the adapter's connection name
    int32_t host_configured = 0;                // a HostConfigState
    int32_t address_checks = 0;                 // address checks made while configuring
    int64_t next_address_check = 0;             // monotonic seconds of the next one
    std::atomic<int32_t> session{0};            // engine session id; 0 or less = none
    int32_t state = 0;                          // what tunnel_state reports
    // Last open attempt or failure, or a delayed retry base, in monotonic seconds; 0 = none.
    int64_t since = 0;
    // 0 nothing sent, 1 login sent, 2 ready sent. Also read by the frame callback (relay_takes_frame).
    std::atomic<int32_t> login_phase{0};
    char serial[36] = {};                       // target gateway serial; empty = no target
    char account[32] = {};
    char password[32] = {};
    int32_t mtu = 0;                            // configuration from the login reply
    char local_ip[16] = {};
    char local_mask[16] = {};
    char gateway_lan_ip[16] = {};
    char gateway_lan_mask[16] = {};
    char tunnel_gateway[16] = {};               // next hop of every tunnel route, and the DNS server
    int32_t lan_routes_added = 0;               // 1 once the route list was added in this session
    int32_t route_count = 0;                    // valid entries in routes
    TunnelRoute routes[TUNNEL_MAX_ROUTES] = {};
    int32_t default_route = 0;                  // 1 = all traffic through the tunnel
    int32_t default_replaced = 0;               // 1 while the default route is moved onto the tunnel
    char saved_gateway[16] = {};                // next hop of the host's default route at configuration
    uint32_t saved_gateway_index = 0;           // and its interface; 0 = no default route was found
    // The host's own default routes that moving the default route into the tunnel took away
    // (outside the adapter), so the host's choice among them is known while they are away.
    HostRoute removed_defaults[TUNNEL_MAX_REMOVED_DEFAULTS] = {};
    int32_t removed_default_count = 0;
    int32_t ipv6_blocked = 0;                   // 1 while IPv6 to the outside is refused
    char server_addr_text[100] = {};            // rendezvous server's address, taken before each login
    char peer_addr_text[100] = {};              // gateway's address on the path, taken before each login
    int64_t connected_at = 0;                   // when state last became 1 (seconds since 1970)
    SessionInfo session_info{};                 // the session's last query while it was up
    // Frames the relay carried in the current session, and their bytes: counted by the adapter
    // reader and the engine's receive thread, read for the details; zeroed at each open.
    std::atomic<uint64_t> frames_sent{0};
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<uint64_t> frames_received{0};
    std::atomic<uint64_t> bytes_received{0};
    // Joins the TCP segments of one receive batch for an adapter that takes joined frames; used
    // on the engine's peer receive thread only, emptied at the end of every batch.
    FrameMerger joiner{&relay_write_joined, this};
    // Roaming (tunnel/roaming.h): the paths the engine's datagrams take, as last looked at,
    // and what the service did about the last change of the host's network.
    int32_t network_watched = 0;                // 1 while the host reports network changes
    HostPath server_path{};                     // path to server_path_for; if_index 0 = none
    char server_path_for[100] = {};             // the address it was looked up for
    HostPath peer_path{};                       // path to peer_path_for (the gateway)
    char peer_path_for[100] = {};
    int32_t network_pending = 0;                // a NetworkChange held back by the debounce
    int64_t network_acted_at = 0;               // monotonic seconds of the last action on one
    int64_t quick_reopen_until = 0;             // a session failure before this reopens at once
    int64_t reopen_at = 0;                      // open then, not after the 30-s retry; 0 = no
    int64_t roam_opened_at = 0;                 // monotonic seconds of the last such open
    int32_t network_changes = 0;                // changes acted on since tunnel_start
    int32_t roam_reopens = 0;                   // sessions opened early because of them
    int32_t last_change = 0;                    // the last NetworkChange acted on
    int64_t last_change_at = 0;                 // and when (seconds since 1970)
    int32_t last_change_action = 0;             // a NetworkAction: what was done
    Thread supervisor_thread;                   // thread_start / thread_join (bounded)
    Thread reader_thread;
};

// Values that live for the whole process and that tunnel_start never zeroes.
struct TunnelServiceProcess {
    std::atomic<int32_t> started{0};            // 1 after a successful tunnel_start
    int64_t last_route_pass = 0;                // monotonic seconds of the last route pass
};

// Puts every field of the record back to its initial value (what tunnel_start does). A thread
// still held gets the bounded join of thread_join first.
void service_state_reset(TunnelServiceState& s);
