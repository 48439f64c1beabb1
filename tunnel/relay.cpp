#include "tunnel/relay.h"

#include <cstring>

#include "p2p/runtime.h"
#include "p2p/wire.h"
#include "tunnel/control.h"

int send_frame(TunnelServiceState& state, const TunnelPeer& peer, uint8_t* buffer, int n) {
    int32_t session = state.session.load();
    if (session < 1) return 0;  // no session: drop, the adapter keeps being drained
    int key = tunnel_pick_key();
    int padded = payload_encipher(buffer + TUNNEL_HEADER_SIZE, n, tunnel_key(key));
    tunnel_header_write(TunnelHeader{TUN_FRAME, static_cast<uint16_t>(key),
                                     static_cast<uint16_t>(n), static_cast<uint16_t>(padded)},
                        buffer);
    return peer.send_frame(session, buffer, padded + TUNNEL_HEADER_SIZE);
}

void adapter_reader_step(TunnelServiceState& state, const TunnelPeer& peer, uint8_t* buffer) {
    if (state.adapter.load() == nullptr) {
        wait_us(200000);
        return;
    }
    int n = adapter_read(state, buffer + TUNNEL_HEADER_SIZE, TUNNEL_FRAME_READ);
    if (n > 0) {
        send_frame(state, peer, buffer, n);
    } else {
        // A read that fails at once (adapter going away) must not spin the core.
        wait_us(10000);
    }
}

void adapter_reader_loop(TunnelServiceState& state, const TunnelPeer& peer) {
    uint8_t buffer[TUNNEL_FRAME_BUFFER];
    while (state.running.load() != 0) adapter_reader_step(state, peer, buffer);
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
    if (state.adapter.load() == nullptr) return;
    adapter_write(state, message + TUNNEL_HEADER_SIZE, h.plain_length);
}
