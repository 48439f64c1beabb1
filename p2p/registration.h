// Registration with the rendezvous server: the state machine that the engine's main loop advances
// once per cycle (server list, probes, NAT test, register, keepalive, restart on silence).
#pragma once

#include <cstdint>

struct EngineState;

// Picks and performs one step (the first whose condition holds).
void registration_step(EngineState& engine);
// When registration_step has something to do next: microseconds since 1970 on the time of day
// (INT64_MAX: nothing). `now_us` while it is working through the steps that pace themselves
// in the main loop's short cycle (server list, probes, NAT test, registering, retries); in the
// registered steady state the next keepalive, re-registration or the moment the engine stops
// counting as online.
int64_t registration_next_due_us(EngineState& engine, int64_t now_us);
// Back to the start on a fresh socket: frees the server list, forgets the NAT type, the
// registration and the keepalive time; identity, chosen server, interval and last-sent times stay.
void registration_restart(EngineState& engine);

// The path to the servers moved: starts over as registration_restart does and lets every
// request go out at once (the pacing of the last ones no longer holds). Logged.
void registration_network_changed(EngineState& engine);

// The steps, callable on their own by tests.
void list_request_step(EngineState& engine);
void probe_step(EngineState& engine);
void nat_test_step(EngineState& engine);
void register_step(EngineState& engine);
void keepalive_step(EngineState& engine);

// Binds server_socket on a random port in [2000, 65000) (up to 1024 tries) and makes it
// non-blocking; sets local_port. Returns false when no port could be bound (socket stays 0).
bool engine_open_server_socket(EngineState& engine);

// Keeps the NAT type `value` when nothing is known yet, the current type is negative, or `value`
// is smaller: the smallest NAT-test result wins and replaces a symmetric verdict.
void nat_type_offer(EngineState& engine, int32_t value);
