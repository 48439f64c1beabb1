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
constexpr uint32_t SUPERVISOR_CYCLE_US = 100000;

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

// One supervisor cycle after its 100 ms wait: at most one control step (open, failure
// handling, login, ready notice, one stream read), then the route pass. `control_buffer`
// holds TUNNEL_CONTROL_CAPACITY + 1 bytes.
// It starts with a look at the host's network (roaming.h); `resumed` tells that the cycle
// follows a sleep of the host or a stop of the process.
void supervisor_cycle(TunnelServiceState& s, HostInterface& host, const TunnelPeer& peer,
                      int64_t& last_route_pass, uint8_t* control_buffer, bool resumed = false);

// tunnel_disconnect's work on a record: drop the target, close the session, restore the host.
void disconnect_target(TunnelServiceState& s, HostInterface* host, const TunnelPeer& peer);
