// The frame relay: Ethernet frames between the adapter and the gateway, one TUN_FRAME datagram
// each (header + frame enciphered with a fresh key). The adapter reader thread sends; the
// engine's peer receive thread delivers frames from the gateway through tunnel_on_frame.
#pragma once

#include <cstdint>

#include "tunnel/host/host_logic.h"
#include "tunnel/peer.h"
#include "tunnel/service_state.h"

constexpr int TUNNEL_FRAME_BUFFER = 2048;                      // header + frame, padded
constexpr int TUNNEL_FRAME_READ = TUNNEL_FRAME_BUFFER - 8;     // 2040 bytes of frame at most
// Frames the reader sends per batch: the one it waited for and what had queued up behind it, or
// the segments cut from large frames (one of 64 KiB makes about 45).
constexpr int TUNNEL_READ_BATCH = 64;
static_assert(TUNNEL_READ_BATCH <= P2P_FRAME_BATCH, "a reader batch is one send of the engine");
// The largest frame an adapter with segmentation offload hands: 64 KiB of IP packet.
constexpr int TUNNEL_LARGE_FRAME = 14 + 65535;

// The reader's frame buffers, one per frame of a batch, each laid out as send_frame expects,
// and one for a large frame to cut.
struct ReaderBuffers {
    uint8_t frame[TUNNEL_READ_BATCH][TUNNEL_FRAME_BUFFER];
    uint8_t large[TUNNEL_LARGE_FRAME + 1];
};

// Wraps and sends the n-byte frame lying at buffer + 8 (the buffer holds TUNNEL_FRAME_BUFFER
// bytes). 0 when there is no session (the frame is dropped), else what send_frame returned.
int send_frame(TunnelServiceState& state, const TunnelPeer& peer, uint8_t* buffer, int n);

// Wraps and sends the frames lying at buffers.frame[i] + 8 (sizes[i] bytes, i < count), each as
// its own TUN_FRAME datagram, as one batch where the peer takes batches. Frames are dropped
// as send_frame drops them (no session: all; too long: that one).
void send_frames(TunnelServiceState& state, const TunnelPeer& peer, ReaderBuffers& buffers,
                 const int* sizes, int count);

// One pass of the adapter reader: waits 200 ms while no adapter is open, otherwise waits for a
// frame, takes up to TUNNEL_READ_BATCH - 1 more that are already queued, and sends them. From
// an adapter that hands large TCP frames, each is cut into ordinary ones (frame_segment.h),
// which fill the batch; a batch that is full goes out and the next one begins.
void adapter_reader_step(TunnelServiceState& state, const TunnelPeer& peer, ReaderBuffers& buffers);
// The reader thread's loop: adapter_reader_step while `running` is non-zero.
void adapter_reader_loop(TunnelServiceState& state, const TunnelPeer& peer);

// One frame datagram from the gateway: checked, deciphered into a local copy and written to the
// adapter (through the joiner, where the adapter takes joined frames: then the frame may wait
// for relay_end_batch). Datagrams whose length disagrees with the header, of another type, or whose
// plain_length exceeds the payload they carry are ignored.
void relay_on_frame(TunnelServiceState& state, const uint8_t* data, int32_t len);

// The end of one receive batch: a frame the joiner is still building goes to the adapter.
void relay_end_batch(TunnelServiceState& state);

// Zeroes the frame and byte counts of the record (a new session begins).
void relay_reset_counts(TunnelServiceState& state);

// Whether a frame that arrived on this engine session may reach the adapter: only on the tunnel's
// own session, and only once TUN_LOGIN has gone out on it. A conforming gateway sends frames
// only to a login it accepted, and may start the moment it accepts, before its reply has been
// read here (the reply travels on the stream and is read in a later supervisor cycle), so the
// frames of that window are kept. A refused login closes the session, which ends its frames.
bool relay_takes_frame(const TunnelServiceState& state, int32_t session_id);

// The engine's on_datagram callback: relay_on_frame on the process's service record, for frames
// relay_takes_frame admits.
void tunnel_on_frame(int32_t session_id, const uint8_t* data, int32_t len);
// The engine's on_batch_end callback: relay_end_batch on the process's service record.
void tunnel_on_batch_end();
// The engine's news of a session (EngineCallbacks::on_session_news): news of the service's
// session wakes the supervisor.
void tunnel_on_session_news(int32_t session_id);
