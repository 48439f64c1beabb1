// Feeds arbitrary stream packets (segments, acknowledgements, requests, path-size probes and
// replies) to one session's streams, mixed with writes, sending passes and reads, and checks that
// no buffer is ever lost or read past and that a read never exceeds its buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"
#include "p2p/net.h"
#include "p2p/session/session.h"
#include "p2p/session/stream_internal.h"
#include "p2p/wire.h"

namespace {

struct Fixture {
    EngineState engine;
    Session session;
    Fixture() {
        int32_t sock = udp_open(0, "127.0.0.1");
        udp_set_nonblocking(sock);
        sockaddr_in self{};
        socklen_t len = sizeof self;
        getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len);
        memcpy(&session.peer_sockaddr, &self, sizeof self);  // everything sent comes back here
        session.peer_sockaddr_len = sizeof self;
        session.socket = sock;
        session.state = SESSION_UP;
    }
    void drain() {
        uint8_t buf[1500];
        while (udp_recvfrom(session.socket, buf, sizeof buf, nullptr, nullptr) > 0) {
        }
    }
};

void check(const Session& s) {
    const SendStream& tx = *s.send_stream;
    const RecvStream& rx = *s.recv_stream;
    if (tx.free_list.count + tx.unsent.count + tx.inflight.count != tx.buffer_count) __builtin_trap();
    if (rx.free_list.count + rx.queue.count != rx.buffer_count) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    f.drain();
    Session& s = f.session;
    s.send_stream = send_stream_create(0);
    s.recv_stream = recv_stream_create(0);
    stream_on_peer_link(s, data && size ? data[0] : 40, 0, 0);
    static uint8_t payload[65'536];
    static uint8_t out[65'536];

    // Each operation: one byte op, two bytes length, then (for packets) the packet's bytes.
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t op = data[at];
        const int n = get_be16(data + at + 1);
        at += 3;
        switch (op % 4) {
        case 0: {  // a packet of at most one datagram, exactly its bytes on the heap
            const int len = static_cast<int>(std::min<size_t>({static_cast<size_t>(n), size - at, 1500}));
            if (len < 4) break;
            auto* packet = new uint8_t[static_cast<size_t>(len)];
            memcpy(packet, data + at, static_cast<size_t>(len));
            packet[0] = 0x50;
            const uint16_t type = static_cast<uint16_t>(MSG_MTU_PROBE + packet[1] % 5);
            put_be16(packet + 2, type);
            stream_dispatch(f.engine, s, type, packet, len, reinterpret_cast<const sockaddr*>(&s.peer_sockaddr),
                            s.peer_sockaddr_len);
            delete[] packet;
            at += static_cast<size_t>(len);
            break;
        }
        case 1:
            stream_write(s.send_stream, 0, payload, n % 50'000);
            break;
        case 2:
            stream_pump(s.send_stream, s.socket, reinterpret_cast<const sockaddr*>(&s.peer_sockaddr),
                        s.peer_sockaddr_len, static_cast<uint32_t>(n) * 1000);
            break;
        case 3: {
            const int capacity = n % static_cast<int>(sizeof out);
            const int r = stream_read(s.recv_stream, nullptr, out, capacity);
            if (r < 0 || r > capacity) __builtin_trap();
            break;
        }
        }
        check(s);
    }
    send_stream_free(s.send_stream);
    recv_stream_free(s.recv_stream);
    s.send_stream = nullptr;
    s.recv_stream = nullptr;
    return 0;
}
