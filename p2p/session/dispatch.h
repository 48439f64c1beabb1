// The session sockets' receive thread and the dispatch of what arrives on them: enciphered `V`
// messages to the set-up handlers, `P` packets to the stream or to the data-frame handler.
#pragma once

#include <cstdint>
#include "platform/socket.h"

#include "p2p/engine.h"
#include "p2p/session/receive.h"  // peer_receive_loop: peer_receive_pass while the engine runs

struct Session;

// Datagrams read from one ready socket per receive round, with one call.
constexpr int PEER_RECEIVE_BATCH = 64;

// One receive round: snapshot the open session sockets, wait up to timeout_ms for any to become
// readable, then under session_lock read what waits on each ready socket (up to
// PEER_RECEIVE_BATCH datagrams) and dispatch it in arrival order. Data frames are delivered
// with session_lock released (the session stays pinned); everything else under it.
// Returns the number of datagrams dispatched, -1 when the wait failed.
int peer_receive_pass(EngineState& engine, int timeout_ms);

// Dispatches one datagram received on `sock` for `session` (session_lock held). `buffer` has
// room for `capacity` >= size + 1 bytes: the `V` path opens the datagram in place. Whatever
// speaks for the peer (stream packets, frames, keepalives and their answers, the close) is taken
// only from the session's established endpoints; the rest is dropped with a rate-limited line.
void session_dispatch(EngineState& engine, Session& session, int32_t sock, uint8_t* buffer,
                      int size, int capacity, const sockaddr* from, int from_len);

// MSG_DATAGRAM received (from the session's peer: the callers check): checksum, statistics,
// then the engine's on_datagram callback.
void on_datagram_packet(EngineState& engine, Session& session, const uint8_t* packet, int size);

// The first data frame a session sends gives its socket the big buffers that bursts of frames
// need (past the system's limit where the process may); sessions that never carry frames keep
// the default ones. Called with the session's io_lock held and its open socket.
void take_frame_buffers(Session& session, int32_t sock);

// Builds a MSG_DATAGRAM for `length` (1..1492) payload bytes into out (room for 8 + length);
// returns its size.
int frame_build(uint8_t* out, const void* data, int length);
