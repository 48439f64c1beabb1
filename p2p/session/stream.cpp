// Placeholder until the reliable stream lands: streams exist but carry nothing.
#include "p2p/session/stream.h"

#include <new>

struct SendStream { int unused; };
struct RecvStream { int unused; };

SendStream* send_stream_create(int) { return new (std::nothrow) SendStream{}; }
void send_stream_free(SendStream* stream) { delete stream; }
RecvStream* recv_stream_create(int) { return new (std::nothrow) RecvStream{}; }
void recv_stream_free(RecvStream* stream) { delete stream; }
int stream_write(SendStream*, uint8_t, const void*, int) { return 0; }
int stream_read(RecvStream*, uint8_t*, void*, int) { return 0; }
void stream_dispatch(EngineState&, Session&, uint16_t, uint8_t*, int, const sockaddr*, int) {}
void stream_on_peer_link(Session&, int32_t, uint32_t, uint32_t) {}
void stream_count_frame(SendStream*, int) {}
void stream_count_received(RecvStream*, int) {}
void stream_fill_info(const Session&, SessionInfo*) {}
void mtu_step(EngineState&, Session&) {}
void stats_step(Session&) {}
bool stream_sender_pass(EngineState&) { return false; }
void stream_sender_loop() {}
