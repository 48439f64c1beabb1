// The reliable stream of a session: ordered, message-preserving bytes in each direction over the
// session's socket, with acknowledgements, resends, a window and path-size probing. Each session
// owns one SendStream and one RecvStream with fixed pools of buffers allocated at creation.
#pragma once

#include <cstdint>
#include <sys/socket.h>

struct EngineState;
struct Session;
struct SendStream;
struct RecvStream;

constexpr int STREAM_BUFFER_COUNT = 40;

SendStream* send_stream_create(int buffer_count);  // null on failure
void send_stream_free(SendStream* stream);
RecvStream* recv_stream_create(int buffer_count);
void recv_stream_free(RecvStream* stream);

// Queues one message; returns the bytes accepted (less than length when buffers run out).
int stream_write(SendStream* stream, uint8_t channel, const void* data, int length);
// Reads at most one message (or the continuation of one); returns bytes copied, 0 when nothing.
int stream_read(RecvStream* stream, uint8_t* channel, void* buffer, int capacity);

// `P` packets of the stream (MSG_MTU_PROBE .. MSG_ACK) received on a session socket. Runs on the
// peer receive thread under session_lock.
void stream_dispatch(EngineState& engine, Session& session, uint16_t type, uint8_t* packet,
                     int size, const sockaddr* from, int from_len);
// The peer's keepalive numbers (advertised window, its sent and resent counts).
void stream_on_peer_link(Session& session, int32_t peer_window, uint32_t peer_tx_packets,
                         uint32_t peer_tx_resent);
// Counts a sent data frame into the send statistics (p2p_send_frame).
void stream_count_frame(SendStream* stream, int bytes);
// Counts a received data frame into the receive statistics.
void stream_count_received(RecvStream* stream, int bytes);
// Rate and loss figures for p2p_query.
struct SessionInfo;
void stream_fill_info(const Session& session, SessionInfo* info);

// Periodic work from the 50 ms session tick.
void mtu_step(EngineState& engine, Session& session);
void stats_step(Session& session);

// One sending pass over every up session; returns true when something is unsent or in flight.
bool stream_sender_pass(EngineState& engine);
// The sender thread's body (bound to the process's engine record).
void stream_sender_loop();
