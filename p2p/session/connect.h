// Connection set-up of a session: the request through the rendezvous server, candidate
// exchange, hole punching, keepalives and closing notices. The steps run on the engine's main
// loop (session_tick) and the handlers on the receive threads, all with session_lock held
// (the server receive thread's handlers take it themselves).
#pragma once

#include <cstdint>
#include "platform/socket.h"

#include "p2p/engine.h"
#include "p2p/session/setup.h"  // session_on_request, session_on_result
#include "p2p/wire.h"

struct Session;

// Steps of the 50 ms tick.
void request_step(EngineState& engine, Session& session);
void punch_step(EngineState& engine, Session& session);
// 1 nothing was due, 0 a keepalive was sent, -1 the session has just failed.
int link_step(EngineState& engine, Session& session);
// When link_step of an up session has something to do (time-of-day microseconds): the end of
// the quiet time after the last answer, or `now_us` while a keepalive waits for its answer.
int64_t link_next_due_us(const Session& session, int64_t now_us);


// Handlers of the peer messages that arrive on a session socket `sock`. Greetings and their
// answers come from anyone who names the session (an answer must echo a greeting this session
// sent); the keepalive, its answer and the close are taken only from the session's established
// endpoints, which the dispatch checks before it calls them.
void on_peer_hello(EngineState& engine, Session& session, int32_t sock, ReceivedPacket& packet,
                   const sockaddr* from, int from_len);
void on_peer_hello_reply(EngineState& engine, Session& session, int32_t sock,
                         ReceivedPacket& packet, const sockaddr* from, int from_len);
void on_peer_link(EngineState& engine, Session& session, ReceivedPacket& packet);
void on_peer_link_ack(EngineState& engine, Session& session, ReceivedPacket& packet);
void on_peer_close(EngineState& engine, Session& session);

// Candidate helpers.
void candidate_learn(Session& session, const char* address, uint16_t port);
void greet(EngineState& engine, Session& session, int32_t sock, const char* address,
           uint16_t port, int kind);

// A piece read as a number: its leading decimal integer with an optional sign; 0 when there
// is none or it does not fit 32 bits.
int32_t piece_number(const char* piece);
