#include "tunnel/roaming.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "p2p/scan.h"
#include "tunnel/control.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/tunnel.h"

namespace {

bool same_path(const HostPath& a, const HostPath& b) {
    return a.if_index == b.if_index && strcmp(a.gateway, b.gateway) == 0 &&
           strcmp(a.source, b.source) == 0;
}

// Looks at the way to `address` again. The first look at an address (or at a new one) only
// takes note; later ones report whether it moved. A way through the adapter is no way out.
int32_t look_again(const TunnelServiceState& s, HostInterface& host, const char* address,
                   HostPath& path, char (&path_for)[100]) {
    if (address[0] == '\0') {
        path_for[0] = '\0';
        path = HostPath{};
        return NETWORK_UNCHANGED;
    }
    HostPath now{};
    bool found = host.route_lookup(address, &now) == 0 && now.if_index != 0 &&
                 now.if_index != s.adapter_index;
    if (!found) now = HostPath{};
    if (strcmp(path_for, address) != 0) {
        copy_text(path_for, address);
        path = now;
        return NETWORK_UNCHANGED;
    }
    if (same_path(path, now)) return NETWORK_UNCHANGED;
    bool had = path.if_index != 0;
    path = now;
    if (!found) return had ? NETWORK_PATH_LOST : NETWORK_UNCHANGED;
    return NETWORK_PATH_CHANGED;
}

// The rendezvous server the engine uses now, as a dotted address (empty before one answered).
void server_address(const TunnelPeer& peer, char (&out)[100]) {
    out[0] = '\0';
    peer.server_address(out, sizeof out);
    out[sizeof out - 1] = '\0';
}

// Both paths looked at again: the strongest change of the two.
int32_t look_at_paths(TunnelServiceState& s, HostInterface& host, const TunnelPeer& peer) {
    char server[100];
    server_address(peer, server);
    int32_t a = look_again(s, host, server, s.server_path, s.server_path_for);
    int32_t b = look_again(s, host, s.peer_addr_text, s.peer_path, s.peer_path_for);
    return std::max(a, b);  // a lost way outranks a moved one
}

// The default route the host would use now were the tunnel not holding it: the one of least
// metric among its default routes outside the adapter and those the tunnel took away whose
// gateway is still reachable on an up link. False when there is none.
bool current_default(const TunnelServiceState& s, HostInterface& host, HostRoute* out) {
    std::vector<HostRoute> rows;
    if (host.route_list(rows) < 0) return false;
    bool found = false;
    auto consider = [&](const HostRoute& r) {
        if (r.if_index == s.adapter_index || strcmp(r.dest, "0.0.0.0") != 0 ||
            strcmp(r.mask, "0.0.0.0") != 0) {
            return;
        }
        if (!found || r.metric < out->metric) *out = r;
        found = true;
    };
    for (const HostRoute& r : rows) consider(r);
    for (int i = 0; i < s.removed_default_count && i < TUNNEL_MAX_REMOVED_DEFAULTS; ++i) {
        const HostRoute& r = s.removed_defaults[i];
        if (gateway_reachable(s, host, r.next_hop, nullptr)) consider(r);
    }
    return found;
}

// Default-route mode with the default route in the tunnel: the host's own choice of default
// route is no longer the saved one (another network, or the saved one's link is gone).
bool new_default_route(const TunnelServiceState& s, HostInterface& host) {
    if (s.default_replaced != 1) return false;
    HostRoute now{};
    if (!current_default(s, host, &now)) return s.saved_gateway_index != 0;
    return now.if_index != s.saved_gateway_index || strcmp(now.next_hop, s.saved_gateway) != 0;
}

int32_t stronger(int32_t held, int32_t change) {
    if (change == NETWORK_UNCHANGED) return held;
    if (held == NETWORK_UNCHANGED || held == NETWORK_RESUMED) return change;
    return held;
}

// When a session may be opened again after a change: at once (the next second, so the engine
// has started its new registration), but never sooner than the debounce after the last such
// open.
int64_t next_reopen(const TunnelServiceState& s, int64_t now) {
    int64_t at = now + 1;
    if (s.roam_opened_at != 0) at = std::max(at, s.roam_opened_at + ROAM_DEBOUNCE_SECONDS);
    return at;
}

void act(TunnelServiceState& s, HostInterface& host, const TunnelPeer& peer, int32_t change,
         int64_t now) {
    s.network_pending = NETWORK_UNCHANGED;
    s.network_acted_at = now;
    ++s.network_changes;
    s.last_change = change;
    s.last_change_at = time_seconds();
    if (peer.network_changed != nullptr) peer.network_changed();
    s.quick_reopen_until = now + ROAM_QUICK_WINDOW_SECONDS;
    if (s.default_route == 1 && s.default_replaced == 1) follow_current_network(s, host);

    int32_t action = NETWORK_ACTION_REREGISTERED;
    const bool moved = change != NETWORK_RESUMED;
    const bool target = s.serial[0] != '\0';
    if (target && moved && s.session.load() > 0) {
        // Its datagrams would leave from another endpoint, which the gateway does not take.
        action = NETWORK_ACTION_REOPENED;
    } else if (target && s.session.load() <= 0 && s.reopen_at == 0 &&
               s.state <= TUNNEL_GATEWAY_OFFLINE && s.state >= TUNNEL_GATEWAY_SILENT) {
        // Waiting after a failure of the way (time-out, silence, punching): the new network
        // may well mend it. Refusals of the gateway keep their wait.
        action = NETWORK_ACTION_RETRY_NOW;
    }
    s.last_change_action = action;
    log_write(LogLevel::notice, "network change: %s; %s", network_change_text(change),
              network_action_text(action));
    if (action == NETWORK_ACTION_REOPENED) {
        s.reopen_at = next_reopen(s, now);
        end_session(s, host, peer, TUNNEL_CONNECTING, now);
    } else if (action == NETWORK_ACTION_RETRY_NOW) {
        s.reopen_at = next_reopen(s, now);
    }
    // What the service itself just changed (pins given up, a default route put back) is no
    // change of the network: the next look starts from here.
    look_at_paths(s, host, peer);
}

}  // namespace

bool roaming_resumed(int64_t* last_us) {
    int64_t now = time_boot_us();
    bool resumed = *last_us != 0 && now - *last_us > ROAM_RESUME_GAP_US;
    *last_us = now;
    return resumed;
}

const char* network_change_text(int32_t change) {
    switch (change) {
    case NETWORK_PATH_CHANGED: return "the way to the rendezvous server or the gateway moved";
    case NETWORK_PATH_LOST: return "the way to the rendezvous server or the gateway is gone";
    case NETWORK_RESUMED: return "resumed after a sleep or a stop";
    case NETWORK_NEW_DEFAULT: return "the host joined a network with another default gateway";
    default: return "none";
    }
}

const char* network_action_text(int32_t action) {
    switch (action) {
    case NETWORK_ACTION_REREGISTERED: return "registering again";
    case NETWORK_ACTION_REOPENED: return "registering again and reopening the session at once";
    case NETWORK_ACTION_RETRY_NOW: return "registering again and retrying at once";
    default: return "nothing";
    }
}

void roaming_start(TunnelServiceState& s, HostInterface& host) {
    s.network_watched = host.network_watch(1) == 0 ? 1 : 0;
    if (s.network_watched == 0) {
        log_write(LogLevel::warning,
                  "the host's network changes cannot be watched; a new network is noticed only "
                  "when the session fails");
    }
}

void roaming_stop(TunnelServiceState& s, HostInterface& host) {
    if (s.network_watched == 1) host.network_watch(0);
    s.network_watched = 0;
}

void roaming_step(TunnelServiceState& s, HostInterface& host, const TunnelPeer& peer,
                  bool resumed, int64_t now) {
    int32_t change = resumed ? NETWORK_RESUMED : NETWORK_UNCHANGED;
    if (s.network_watched == 1) {
        HostNetworkEvent events[HOST_NETWORK_EVENTS_MAX];
        int n = host.network_events(events, HOST_NETWORK_EVENTS_MAX);
        bool look = false;
        for (int i = 0; i < n; ++i) {
            // The adapter's own changes (its address, the tunnel's routes) never move the way out.
            if (events[i].kind == HOST_NET_OVERFLOW || events[i].if_index != s.adapter_index) {
                look = true;
            }
        }
        char server[100];
        server_address(peer, server);
        // A new address to watch is looked at once, to take note of its way.
        if (strcmp(server, s.server_path_for) != 0 ||
            strcmp(s.peer_addr_text, s.peer_path_for) != 0) {
            look = true;
        }
        if (look) {
            change = stronger(change, look_at_paths(s, host, peer));
            if (new_default_route(s, host)) change = stronger(change, NETWORK_NEW_DEFAULT);
        }
    }
    s.network_pending = stronger(s.network_pending, change);
    if (s.network_pending == NETWORK_UNCHANGED) return;
    if (s.network_acted_at != 0 && now < s.network_acted_at + ROAM_DEBOUNCE_SECONDS) return;
    act(s, host, peer, s.network_pending, now);
}

void roaming_session_failed(TunnelServiceState& s, int64_t now) {
    if (s.quick_reopen_until != 0 && now < s.quick_reopen_until && s.reopen_at == 0) {
        s.reopen_at = next_reopen(s, now);
        // Once per change: a gateway that keeps failing gets the retry table again.
        s.quick_reopen_until = 0;
    }
}

void roaming_login_in_use(TunnelServiceState& s, int64_t now) {
    if (s.quick_reopen_until == 0 || now >= s.quick_reopen_until) return;
    if (s.last_change_action != NETWORK_ACTION_REOPENED) return;
    s.reopen_at = std::max(next_reopen(s, now), now + ROAM_IN_USE_RETRY_SECONDS);
}

bool roaming_may_open(const TunnelServiceState& s, int64_t now) {
    return s.reopen_at != 0 && now >= s.reopen_at;
}

void roaming_opened(TunnelServiceState& s, int64_t now) {
    if (s.reopen_at != 0) {
        s.roam_opened_at = now;
        ++s.roam_reopens;
    }
    s.reopen_at = 0;
}

namespace {

// Whether `gateway` lies in a subnet one of the host's own links reaches directly (a route
// without a next hop on an interface other than the adapter); that link's index into if_index.
bool on_own_link(const TunnelServiceState& s, HostInterface& host, const char* gateway,
                 uint32_t* if_index) {
    uint32_t address = 0;
    if (!scan_dotted_ipv4(gateway, &address)) return false;
    std::vector<HostRoute> rows;
    if (host.route_list(rows) < 0) return false;
    for (const HostRoute& r : rows) {
        uint32_t dest = 0, mask = 0;
        if (r.on_link != 1 || r.if_index == 0 || r.if_index == s.adapter_index ||
            !scan_dotted_ipv4(r.dest, &dest) || !scan_dotted_ipv4(r.mask, &mask) || mask == 0 ||
            (address & mask) != (dest & mask)) {
            continue;
        }
        if (if_index != nullptr) *if_index = r.if_index;
        return true;
    }
    return false;
}

}  // namespace

bool gateway_reachable(const TunnelServiceState& s, HostInterface& host, const char* gateway,
                       uint32_t* if_index) {
    if (gateway[0] == '\0' || strcmp(gateway, "0.0.0.0") == 0) return false;
    HostPath path{};
    int rc = host.route_lookup(gateway, &path);
    // A host that cannot say leaves it to its route command, which refuses such a gateway.
    if (rc == HOST_LOOKUP_UNSUPPORTED) return true;
    if (rc < 0) return false;
    // A gateway LAN that overlaps the host's own network puts the tunnel's route in front of
    // the link's own for the same addresses: the lookup then names the adapter, and the host's
    // link routes decide.
    if (path.if_index == s.adapter_index && s.adapter_index != 0) {
        return on_own_link(s, host, gateway, if_index);
    }
    // Directly on a link: no next hop of its own; and not through the tunnel.
    if (path.if_index == 0) return false;
    if (strcmp(path.gateway, "0.0.0.0") != 0 && path.gateway[0] != '\0') return false;
    if (if_index != nullptr) *if_index = path.if_index;
    return true;
}

int follow_current_network(TunnelServiceState& s, HostInterface& host) {
    char before[16];
    copy_text(before, s.saved_gateway);
    uint32_t before_index = s.saved_gateway_index;
    HostRoute now{};
    if (current_default(s, host, &now)) {
        copy_text(s.saved_gateway, now.next_hop);
        s.saved_gateway_index = now.if_index;
    } else {
        s.saved_gateway[0] = '\0';
        s.saved_gateway_index = 0;
    }
    bool changed = strcmp(before, s.saved_gateway) != 0 || before_index != s.saved_gateway_index;
    if (changed) {
        if (s.saved_gateway_index != 0) {
            log_write(LogLevel::notice, "default gateway of the current network: %s (was %s)",
                      s.saved_gateway, before[0] ? before : "none");
        } else {
            log_write(LogLevel::notice,
                      "the saved default gateway %s is not reachable on any up link; none will be "
                      "put back",
                      before[0] ? before : "none");
        }
    }
    return changed ? 1 : 0;
}
