#include "tunnel/relay.h"

#include <algorithm>
#include <cstring>

#include "base/runtime.h"
#include "p2p/wire.h"
#include "tunnel/control.h"
#include "tunnel/frame_segment.h"
#include "tunnel/host/host.h"


namespace {

int wrap_frame(uint8_t* buffer, int n) {
    int key = tunnel_pick_key();
    int padded = payload_encipher(buffer + TUNNEL_HEADER_SIZE, n, tunnel_key(key));
    tunnel_header_write(TunnelHeader{TUN_FRAME, static_cast<uint16_t>(key),
                                     static_cast<uint16_t>(n), static_cast<uint16_t>(padded)},
                        buffer);
    return padded + TUNNEL_HEADER_SIZE;
}

void count_received(TunnelServiceState& state, uint64_t bytes) {
    state.frames_received.fetch_add(1, std::memory_order_relaxed);
    state.bytes_received.fetch_add(bytes, std::memory_order_relaxed);
}

void count_sent(TunnelServiceState& state, uint64_t frames, uint64_t bytes) {
    state.frames_sent.fetch_add(frames, std::memory_order_relaxed);
    state.bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

void relay_reset_counts(TunnelServiceState& state) {
    state.frames_sent.store(0, std::memory_order_relaxed);
    state.bytes_sent.store(0, std::memory_order_relaxed);
    state.frames_received.store(0, std::memory_order_relaxed);
    state.bytes_received.store(0, std::memory_order_relaxed);
}

int send_frame(TunnelServiceState& state, const TunnelPeer& peer, uint8_t* buffer, int n) {
    int32_t session = state.session.load();
    if (session < 1) return 0;  // no session: drop, the adapter keeps being drained
    int r = peer.send_frame(session, buffer, wrap_frame(buffer, n));
    if (r > 0) count_sent(state, 1, static_cast<uint64_t>(n));
    return r;
}

void send_frames(TunnelServiceState& state, const TunnelPeer& peer, ReaderBuffers& buffers,
                 const int* sizes, int count) {
    if (count == 1 || peer.send_frames == nullptr) {
        for (int i = 0; i < count; ++i) send_frame(state, peer, buffers.frame[i], sizes[i]);
        return;
    }
    int32_t session = state.session.load();
    if (session < 1) return;  // no session: drop, the adapter keeps being drained
    FrameRef batch[TUNNEL_READ_BATCH];
    int batched = 0;
    uint64_t batched_bytes = 0;
    for (int i = 0; i < count; ++i) {
        int length = wrap_frame(buffers.frame[i], sizes[i]);
        if (length > P2P_MAX_FRAME) {
            // Refused by the engine on its own, as a single frame would be; the rest still go.
            if (peer.send_frame(session, buffers.frame[i], length) > 0) {
                count_sent(state, 1, static_cast<uint64_t>(sizes[i]));
            }
            continue;
        }
        batch[batched++] = FrameRef{buffers.frame[i], length};
        batched_bytes += static_cast<uint64_t>(sizes[i]);
    }
    if (batched > 0 && peer.send_frames(session, batch, batched) > 0) {
        count_sent(state, static_cast<uint64_t>(batched), batched_bytes);
    }
}

namespace {

// The reader's pass for an adapter that hands large frames: each is read whole into
// buffers.large; ordinary ones are copied into the batch, large ones cut into it.
void read_large_frames(TunnelServiceState& state, const TunnelPeer& peer, HostInterface& host,
                       ReaderBuffers& buffers) {
    int sizes[TUNNEL_READ_BATCH];
    int count = 0;
    for (bool first = true;; first = false) {
        VnetHeader h;
        int n = host.adapter_read_offload(&h, buffers.large, sizeof buffers.large, first);
        if (n <= 0) {
            // A read that fails at once (adapter going away) must not spin the core.
            if (first) wait_us(10000);
            break;
        }
        if (h.gso_type == 0) {
            if (n > TUNNEL_FRAME_READ) continue;  // longer than any frame the tunnel carries
            std::memcpy(buffers.frame[count] + TUNNEL_HEADER_SIZE, buffers.large, static_cast<size_t>(n));
            sizes[count++] = n;
        } else {
            FrameCut cut;
            // Segments that each fit into one datagram, smaller than asked where needed.
            if (!frame_cut_plan(h, buffers.large, n, TUNNEL_FRAME_MAX - 14, &cut)) continue;
            for (int done = 0; done < cut.segments;) {
                if (count == TUNNEL_READ_BATCH) {
                    send_frames(state, peer, buffers, sizes, count);
                    count = 0;
                }
                int take = std::min(cut.segments - done, TUNNEL_READ_BATCH - count);
                frame_cut_write(cut, buffers.large, done, take,
                                buffers.frame[count] + TUNNEL_HEADER_SIZE, TUNNEL_FRAME_BUFFER,
                                sizes + count);
                count += take;
                done += take;
            }
        }
        if (count == TUNNEL_READ_BATCH) break;
    }
    if (count > 0) send_frames(state, peer, buffers, sizes, count);
}

}  // namespace

void adapter_reader_step(TunnelServiceState& state, const TunnelPeer& peer, ReaderBuffers& buffers) {
    HostInterface* host = state.adapter.load();
    if (host == nullptr) {
        wait_us(200000);
        return;
    }
    if (host->adapter_hands_large()) {
        read_large_frames(state, peer, *host, buffers);
        return;
    }
    int sizes[TUNNEL_READ_BATCH];
    int n = adapter_read(state, buffers.frame[0] + TUNNEL_HEADER_SIZE, TUNNEL_FRAME_READ);
    if (n <= 0) {
        // A read that fails at once (adapter going away) must not spin the core.
        wait_us(10000);
        return;
    }
    sizes[0] = n;
    int count = 1;
    while (count < TUNNEL_READ_BATCH) {
        int m = adapter_read_queued(state, buffers.frame[count] + TUNNEL_HEADER_SIZE,
                                    TUNNEL_FRAME_READ);
        if (m <= 0) break;
        sizes[count++] = m;
    }
    send_frames(state, peer, buffers, sizes, count);
}

void adapter_reader_loop(TunnelServiceState& state, const TunnelPeer& peer) {
    ReaderBuffers buffers;
    while (state.running.load() != 0) adapter_reader_step(state, peer, buffers);
}

bool relay_takes_frame(const TunnelServiceState& state, int32_t session_id) {
    // The phase is reset before a new session id is stored, so a frame is never taken for a new
    // session on the strength of the old session's login.
    return session_id > 0 && session_id == state.session.load() && state.login_phase.load() >= 1;
}

void relay_on_frame(TunnelServiceState& state, const uint8_t* data, int32_t len) {
    // The engine hands its receive buffer read-only; decipher a copy (one datagram at most).
    uint8_t message[PACKET_MAX_SIZE];
    if (data == nullptr || len < TUNNEL_HEADER_SIZE || len > static_cast<int32_t>(sizeof message)) {
        return;
    }
    std::memcpy(message, data, static_cast<size_t>(len));
    TunnelHeader h;
    if (!tunnel_message_open(message, len, &h)) return;
    if (h.type != TUN_FRAME) return;
    // plain_length beyond the bytes carried would write past the message: drop it.
    if (h.plain_length == 0 || h.plain_length > h.payload_length) return;
    HostInterface* host = state.adapter.load();
    if (host == nullptr) return;
    if (host->adapter_takes_joined()) {
        // Counted as it is handed on: a joined frame's write covers many.
        state.joiner.add(message + TUNNEL_HEADER_SIZE, h.plain_length);
        count_received(state, h.plain_length);
    } else if (host->adapter_write(message + TUNNEL_HEADER_SIZE, h.plain_length) > 0) {
        count_received(state, h.plain_length);
    }
}

void relay_end_batch(TunnelServiceState& state) { state.joiner.flush(); }

void relay_write_joined(void* context, const VnetHeader& header, const uint8_t* frame, int size) {
    auto& state = *static_cast<TunnelServiceState*>(context);
    HostInterface* host = state.adapter.load();
    if (host == nullptr) return;  // closed since the frame came: dropped, as a late one would be
    if (header.gso_type == 0 && header.flags == 0) {
        host->adapter_write(frame, size);
    } else {
        host->adapter_write_joined(header, frame, size);
    }
}
