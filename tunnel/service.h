// The tunnel service's supervisor and the wiring behind the seven public calls of
// tunnel/tunnel.h: which host and which engine the process's service uses, and one supervisor
// cycle that works on any record (so it can be driven step by step in tests).
//
// Locking: one lock over the process's service record is taken by every window call that
// changes it and by every supervisor cycle. tunnel_state and tunnel_info never take it: they
// read a small published view (its own leaf lock), refreshed at the end of every cycle and
// call, so the window's poll stays responsive while a cycle spends up to a minute configuring
// the host.
#pragma once

#include <cstdint>
#include <functional>

#include "tunnel/host/host.h"
#include "tunnel/peer.h"
#include "tunnel/service_state.h"

constexpr int TUNNEL_RETRY_SECONDS = 30;   // open attempts and failures: next open 30 s later
constexpr uint32_t SUPERVISOR_CYCLE_US = 100000;   // the shortest wait between two cycles
constexpr uint32_t SUPERVISOR_IDLE_US = 1000000;   // the longest, when nothing is due

// The host whose adapter, addresses and routes the process's service uses; set before
// tunnel_start (null: tunnel_start finds no adapter and returns -1). The object must outlive
// the service.
void tunnel_use_host(HostInterface* host);
// The engine the process's service drives; null restores the real engine. Set before
// tunnel_start.
void tunnel_use_peer(const TunnelPeer* peer);

// Runs `inspect` with the service lock held, so between two supervisor cycles and never during
// a window call: tests read what the host recorded while the threads run.
void tunnel_inspect(const std::function<void()>& inspect);

// How many of the service's two threads (supervisor, adapter reader) are still running.
int tunnel_threads_running();

// One supervisor cycle: a look at the host's network (roaming.h; `resumed` tells that the cycle
// follows a sleep of the host or a stop of the process), then at most one control step (open,
// failure handling, login, ready notice, one stream read), then the route pass.
// `control_buffer` holds TUNNEL_CONTROL_CAPACITY + 1 bytes. False when there was nothing to do:
// no target, or a read that found no message; true after any other step (the next one may
// follow at once, e.g. a message that came meanwhile).
bool supervisor_cycle(TunnelServiceState& s, HostInterface& host, const TunnelPeer& peer,
                      int64_t& last_route_pass, uint8_t* control_buffer, bool resumed = false);

// How long the supervisor sleeps after a cycle. SUPERVISOR_CYCLE_US while it works through a
// step that paces itself (opening, login, configuring, retries) or has just read a control
// message; with no target, or once connected, until the next route pass, at most
// SUPERVISOR_IDLE_US. Whatever needs it sooner wakes it (tunnel_wake_supervisor).
uint32_t supervisor_wait_us(const TunnelServiceState& s, int64_t last_route_pass, bool busy);

// Wakes the supervisor for a cycle at once: a window call, news of the session from the
// engine, a change on the host that the cycle acts on. Any thread may call it.
void tunnel_wake_supervisor();

// tunnel_disconnect's work on a record: drop the target, close the session, restore the host.
void disconnect_target(TunnelServiceState& s, HostInterface* host, const TunnelPeer& peer);
