// Roaming: the tunnel service notices at once when the host's network moves under the engine
// (another uplink, a lost address, a link down, a resume from suspend) instead of waiting for
// the session's keepalives to time out and then for the 30-s retry.
//
// The host reports raw changes (host.h, network_events); the service looks again at the path
// the host would pick to the rendezvous server and to the gateway, and acts only when one of
// them changed (output interface, next hop or source address). Changes on the adapter and the
// service's own routes (host routes pinned onto the same next hop) leave those paths as they
// are, so they never count. Acting means: the engine registers again at once (new public
// endpoint, new NAT test); a session whose path changed cannot survive (the gateway only takes
// datagrams from the endpoint it knows) and is closed and opened again without the 30-s wait;
// in default-route mode the saved default gateway and the pinned host routes follow the
// network the host is on now. The retry table stays for failures of the remote side.
//
// Debounce: at most one action every ROAM_DEBOUNCE_SECONDS; changes in between are held and
// acted on once when the time has come, so a flapping link gives a few reopens, not a storm.
#pragma once

#include <cstdint>

#include "tunnel/host/host.h"
#include "tunnel/peer.h"
#include "tunnel/service_state.h"

// What changed, as the service acts on it and reports it.
enum NetworkChange : int32_t {
    NETWORK_UNCHANGED = 0,
    NETWORK_PATH_CHANGED = 1,   // the path to the server or the gateway goes another way now
    NETWORK_PATH_LOST = 2,      // the host has no way to the server or the gateway any more
    NETWORK_RESUMED = 3,        // the host (or the process) was asleep or stopped for a while
    NETWORK_NEW_DEFAULT = 4,    // default-route mode: the host joined a network with another
                                // default gateway
};

// What the service did about it.
enum NetworkAction : int32_t {
    NETWORK_ACTION_NONE = 0,
    NETWORK_ACTION_REREGISTERED = 1,  // the engine registers again; the session was left up
    NETWORK_ACTION_REOPENED = 2,      // and the session was closed, to be opened again at once
    NETWORK_ACTION_RETRY_NOW = 3,     // and the waiting retry was cut short
};

constexpr int64_t ROAM_DEBOUNCE_SECONDS = 3;
// A session failure this soon after a change is the network's doing: it reopens at once.
constexpr int64_t ROAM_QUICK_WINDOW_SECONDS = 60;
// A gap this long between two supervisor cycles (which follow every 100 ms) on the clock that
// runs through a suspend is a resume, or the process was stopped.
constexpr int64_t ROAM_RESUME_GAP_US = 5'000'000;

// Reads the clock that runs through a suspend into *last_us and tells whether more than
// ROAM_RESUME_GAP_US passed since the reading it held (0: the first reading, never a resume).
// For loops that come round far more often than that.
bool roaming_resumed(int64_t* last_us);

// Short texts for the log, the status and tarnwick-cli netcheck.
const char* network_change_text(int32_t change);
const char* network_action_text(int32_t action);

// Starts watching the host's network (tunnel_start); without a host that can report changes
// the service goes on as before, learning of them only from its session.
void roaming_start(TunnelServiceState& s, HostInterface& host);
void roaming_stop(TunnelServiceState& s, HostInterface& host);

// One look at the host's network at the start of a supervisor cycle: takes the host's events,
// looks at the paths again when one of them may matter, and acts on a change (or on one held
// back, or on `resumed`) when the debounce allows. `now` is monotonic seconds.
void roaming_step(TunnelServiceState& s, HostInterface& host, const TunnelPeer& peer,
                  bool resumed, int64_t now);

// Called when the session failed on its own: within the quick window after a change, the next
// open is at once (debounced) instead of 30 s later; once per change, so a remote side that
// keeps failing gets the retry table.
void roaming_session_failed(TunnelServiceState& s, int64_t now);
// Called when the gateway refused the login because the account is in use: within the quick
// window after a move that cut a session off, that is most likely the cut-off session itself,
// which the gateway keeps until its own time-out (some 12 s); the next open follows
// ROAM_IN_USE_RETRY_SECONDS later (debounced) instead of after 60 s.
void roaming_login_in_use(TunnelServiceState& s, int64_t now);
constexpr int64_t ROAM_IN_USE_RETRY_SECONDS = 5;
// Whether the open step may open now although the 30-s retry has not run out; called by the
// open step, which then records the open with roaming_opened.
bool roaming_may_open(const TunnelServiceState& s, int64_t now);
void roaming_opened(TunnelServiceState& s, int64_t now);

// Default-route mode on the network the host is on now: the saved default gateway becomes the
// one the host itself would use, the default route of least metric among those outside the
// adapter and those the tunnel took away whose gateway is still reachable directly on an up
// link; with none, it is forgotten (nothing is put back on restore). 1 when it changed.
int follow_current_network(TunnelServiceState& s, HostInterface& host);
// Whether `gateway` is reachable directly on an up link other than the adapter (on a host that
// cannot look routes up: assumed, its route command refuses an unreachable one).
bool gateway_reachable(const TunnelServiceState& s, HostInterface& host, const char* gateway,
                       uint32_t* if_index);
