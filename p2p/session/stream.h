// The reliable stream of a session: ordered, message-preserving bytes in each direction over the
// session's socket, with acknowledgements, resends, a window and path-size probing. Each session
// owns one SendStream and one RecvStream with fixed pools of buffers allocated at creation.
//
// Threads: stream_write and stream_read run on the API caller's thread without session_lock;
// the sending pass runs on the sender thread, the packet handlers on the peer receive thread and
// mtu_step/stats_step on the main loop, all three under session_lock. Each stream has its own
// locks, always taken after session_lock and never two at once.
#pragma once

#include <cstdint>
#include "platform/socket.h"

struct EngineState;
struct Session;
struct SendStream;
struct RecvStream;
struct SessionInfo;

constexpr int STREAM_BUFFER_COUNT = 40;

// A count of 0 means STREAM_BUFFER_COUNT. Null on failure (nothing is left allocated).
SendStream* send_stream_create(int buffer_count);
void send_stream_free(SendStream* stream);
RecvStream* recv_stream_create(int buffer_count);
void recv_stream_free(RecvStream* stream);

// Queues one message; returns the bytes accepted (less than length when buffers run out: the
// rest of the message must follow in a later write). 0 for null data, length <= 0, a null
// stream or a full pool. Never negative.
int stream_write(SendStream* stream, uint8_t channel, const void* data, int length);
// Reads at most one message: a whole message when the buffer can hold it (the front part of a
// message is handed out only to a buffer too small for it, then the next read continues, or when
// the message fills the whole pool and could never complete otherwise). Returns the bytes
// copied, 0 when nothing is ready (or buffer null, capacity <= 0), -1 for a missing stream.
int stream_read(RecvStream* stream, uint8_t* channel, void* buffer, int capacity);

// One sending pass of a send stream: resends what the peer reported missing, sends new segments
// within the window and the peer's credits, and asks for an acknowledgement when one is due.
// rtt_us is the session's round-trip time (clamped to 5..500 ms for the timers). Returns the
// payload bytes of new segments sent.
int stream_pump(SendStream* stream, int32_t sock, const sockaddr* peer, int peer_len, uint32_t rtt_us);

// `P` packets of the stream (MSG_MTU_PROBE .. MSG_ACK) received on the session's socket. Runs on
// the peer receive thread under session_lock. Every length is checked against `size`.
void stream_dispatch(EngineState& engine, Session& session, uint16_t type, uint8_t* packet,
                     int size, const sockaddr* from, int from_len);
// The peer's keepalive numbers (advertised window, its sent and resent counts). The first one
// opens the send window: credits = the window, window_limit = min(window, pool, 20).
void stream_on_peer_link(Session& session, int32_t peer_window, uint32_t peer_tx_packets,
                         uint32_t peer_tx_resent);
// Counts a sent data frame (whole datagram) into the send statistics (p2p_send_frame).
void stream_count_frame(SendStream* stream, int bytes);
// The same for `packets` frames of `bytes` in all (p2p_send_frames).
void stream_count_frames(SendStream* stream, int packets, int bytes);
// Counts a received data frame (whole datagram) into the receive statistics.
void stream_count_received(RecvStream* stream, int bytes);
// Rate and loss figures for p2p_query (the tx_* and rx_* fields and the peer's counts).
void stream_fill_info(const Session& session, SessionInfo* info);

// Periodic work from the 50 ms session tick. mtu_step sends one path-size probe when one is due
// (and only while the segment size is unknown); stats_step updates both streams' figures.
void mtu_step(EngineState& engine, Session& session);
void stats_step(Session& session);
// When mtu_step or stats_step of an up session has something to do (time-of-day microseconds):
// `now_us` while the path size is being probed, else the next measurement of the figures.
int64_t stream_next_due_us(Session& session, int64_t now_us);

// One sending pass over every up session (under session_lock). Returns the payload bytes of new
// segments sent; *pending (may be null) tells whether any up session has data unsent or in flight.
int stream_sender_pass(EngineState& engine, bool* pending);
// The sender thread's loop over a given engine record, until `running` is 0. With data pending
// it pauses at most 1 ms between passes (cut short by an acknowledgement or a write); with
// nothing pending it sleeps until a write wakes it (or 50 ms pass).
void stream_sender_run(EngineState& engine);
// Wakes a sleeping sender thread at once (a write does this itself; p2p_shutdown may too).
void stream_sender_wake();
// The sender thread's body (bound to the process's engine record).
void stream_sender_loop();
