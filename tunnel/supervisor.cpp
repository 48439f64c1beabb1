#include "tunnel/service.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "base/runtime.h"
#include "tunnel/control.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/relay.h"
#include "tunnel/roaming.h"
#include "tunnel/tunnel.h"


uint32_t supervisor_wait_us(const TunnelServiceState& s, int64_t last_route_pass, bool busy) {
    if (busy) return SUPERVISOR_CYCLE_US;
    if (s.serial[0] != '\0') {
        // Connected and configured: the session's news and the control messages wake it.
        bool settled = s.session.load() > 0 && s.login_phase.load() >= 2 &&
                       s.host_configured == HOST_CONFIGURED;
        if (!settled) return SUPERVISOR_CYCLE_US;
    }
    if (s.host_configured != HOST_CONFIGURED) return SUPERVISOR_IDLE_US;
    int64_t now = time_monotonic_us();
    int64_t due = (last_route_pass + ROUTE_PASS_SECONDS) * 1000000;
    // A clock that went back holds nothing off (as in maintain_routes).
    if (last_route_pass * 1000000 > now) return SUPERVISOR_CYCLE_US;
    int64_t wait = (due - now + 999) / 1000 * 1000;
    return static_cast<uint32_t>(std::clamp<int64_t>(wait, SUPERVISOR_CYCLE_US, SUPERVISOR_IDLE_US));
}

bool supervisor_cycle(TunnelServiceState& s, HostInterface& host, const TunnelPeer& peer,
                      int64_t& last_route_pass, uint8_t* control_buffer, bool resumed) {
    // Intervals run on the monotonic clock: a step of the time of day never delays a retry.
    int64_t now = time_monotonic_seconds();
    // A moved network is noticed with or without a target: the engine registers again either way.
    roaming_step(s, host, peer, resumed, now);
    if (s.serial[0] == '\0') return false;
    bool quiet = false;  // the cycle's control step was a read that found nothing
    int online = peer.online();
    int32_t session = s.session.load();
    if (session <= 0 && online > 0 &&
        (s.since == 0 || now >= s.since + TUNNEL_RETRY_SECONDS || roaming_may_open(s, now))) {
        roaming_opened(s, now);
        s.state = 0;
        s.login_phase = 0;
        s.lan_routes_added = 0;
        s.route_count = 0;
        s.connected_at = 0;
        s.session_info = SessionInfo{};
        relay_reset_counts(s);
        char serial[4 * sizeof s.serial];
        log_escape(s.serial, serial, sizeof serial);
        log_write(LogLevel::info, "opening a session to gateway \"%s\"", serial);
        s.session = peer.open(s.serial);
        s.since = now;
        if (s.session.load() <= 0) {
            log_write(LogLevel::notice, "no session to gateway \"%s\" could be opened (%d); next attempt in %d s",
                      serial, s.session.load(), TUNNEL_RETRY_SECONDS);
        }
    } else if (session > 0) {
        SessionInfo info{};
        if (peer.query(session, &info) == 0) {
            if (info.state > 0) s.session_info = info;  // the figures are written only while up
            if (info.state < 0) {
                roaming_session_failed(s, now);
                end_session(s, host, peer, info.state, now);
            } else if (info.state > 0 && s.login_phase == 0) {
                peer.server_address(s.server_addr_text, sizeof s.server_addr_text);
                s.server_addr_text[sizeof s.server_addr_text - 1] = '\0';
                copy_text(s.peer_addr_text, sizeof s.peer_addr_text, info.peer_addr);
                log_write(LogLevel::info, "session %d up: gateway at %s, rendezvous server %s",
                          session, s.peer_addr_text, s.server_addr_text);
                send_login(s, peer);
            } else if (info.state > 0 && s.host_configured == HOST_CONFIGURING) {
                // The address wait of an accepted configuration, one check a second; the
                // service lock is never held across it.
                HostConfigResult r = continue_host_config(s, host, now);
                if (r == HOST_CONFIG_DONE) mark_connected(s);
                if (r == HOST_CONFIG_FAILED) {
                    end_session(s, host, peer, TUNNEL_HOST_CONFIG_FAILED, now);
                }
            } else if (info.state > 0 && s.login_phase == 1 &&
                       s.host_configured == HOST_CONFIGURED) {
                send_ready(s, peer);
            } else if (info.state > 0) {
                int32_t n = peer.recv(session, control_buffer, TUNNEL_CONTROL_CAPACITY);
                quiet = n <= 0;
                if (n > 0) {
                    control_buffer[n] = 0;
                    handle_control(s, host, peer, control_buffer, n);
                }
            }
        }
    }
    maintain_routes(s, host, last_route_pass, time_monotonic_seconds());
    return !quiet;
}

void disconnect_target(TunnelServiceState& s, HostInterface* host, const TunnelPeer& peer) {
    if (s.serial[0] != '\0') log_write(LogLevel::info, "disconnecting: the target is dropped");
    s.serial[0] = '\0';
    int32_t session = s.session.load();
    if (session > 0) {
        peer.close(session);
        s.session = 0;
    }
    if (s.host_configured != HOST_NOT_CONFIGURED && host != nullptr) restore_host(s, *host);
    s.reopen_at = 0;
    s.since = 0;
    s.state = 0;
}
