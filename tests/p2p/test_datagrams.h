// Helpers for engine tests: datagrams built as a server would send them (with a chosen time
// stamp), loopback endpoints, and a loopback socket that records what is sent to it.
#pragma once

#include "platform/socket.h"
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/log.h"
#include "base/runtime.h"
#include "log_lines.h"
#include "p2p/crc16.h"
#include "p2p/net.h"
#include "p2p/session/stream_internal.h"
#include "p2p/wire.h"

struct TestDatagram {
    uint8_t bytes[PACKET_MAX_SIZE + 2] = {};
    int size = 0;
};

inline TestDatagram make_datagram(uint16_t type, const char* text, TimeOfDay stamp,
                                  uint32_t sequence = 1, uint8_t version = PACKET_VERSION) {
    TestDatagram d;
    PacketHeader h{};
    h.magic = PACKET_MAGIC;
    h.version = version;
    h.type = type;
    h.seconds = static_cast<uint32_t>(stamp.seconds);
    h.microseconds = static_cast<uint32_t>(stamp.microseconds);
    h.sequence = sequence;
    packet_header_write(h, d.bytes);
    int length = 0;
    if (text != nullptr) {
        size_t n = strnlen(text, PACKET_MAX_TEXT);
        memcpy(d.bytes + PACKET_HEADER_SIZE, text, n);
        d.bytes[PACKET_HEADER_SIZE + n] = 0;
        length = payload_encipher(d.bytes + PACKET_HEADER_SIZE, static_cast<int>(n + 1), d.bytes);
    }
    put_be16(d.bytes + 16, static_cast<uint16_t>(length));
    d.size = PACKET_HEADER_SIZE + length;
    return d;
}

// A `P` packet of `size` bytes: its common header (0x50, 1, type), the rest zero.
inline std::vector<uint8_t> p_packet(uint16_t type, size_t size) {
    std::vector<uint8_t> d(size);
    d[0] = 0x50;
    d[1] = 1;
    put_be16(d.data() + 2, type);
    return d;
}

// A MSG_SEGMENT with `text` as the whole message `seq`, asking for an acknowledgement at once.
inline std::vector<uint8_t> p_segment(uint32_t seq, const std::string& text) {
    std::vector<uint8_t> d = p_packet(MSG_SEGMENT, SEGMENT_HEADER + text.size());
    put_be16(d.data() + SEG_LENGTH, static_cast<uint16_t>(text.size()));
    put_be16(d.data() + SEG_CRC, crc16(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    put_be32(d.data() + SEG_SEQ, seq);
    d[SEG_LAST] = 1;
    d[SEG_WINDOW] = 1;
    memcpy(d.data() + SEGMENT_HEADER, text.data(), text.size());
    return d;
}

inline sockaddr_in endpoint(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline TimeOfDay now_tod() {
    TimeOfDay t{};
    time_of_day(&t);
    return t;
}

// A time of day `us` microseconds before now.
inline TimeOfDay before_now(int64_t us) {
    TimeOfDay t = now_tod();
    int64_t total = int64_t{t.seconds} * 1000000 + t.microseconds - us;
    return TimeOfDay{static_cast<int32_t>(total / 1000000), static_cast<int32_t>(total % 1000000)};
}

struct Received {
    uint16_t type;
    std::string text;
    uint16_t from_port;
    uint32_t sequence;
    int64_t at_ms;  // virtual time since the test started
};

// A loopback socket that records every datagram sent to it.
class FakeServer {
public:
    explicit FakeServer(const char* ip = "127.0.0.1", uint16_t port = 0) {
        for (int i = 0; i < 200 && sock_ <= 0; ++i) {
            port_ = port ? port : static_cast<uint16_t>(20000 + (std::random_device{}() % 40000));
            sock_ = udp_open(port_, ip);
            if (port) break;
        }
        if (sock_ > 0) udp_set_nonblocking(sock_);
    }
    ~FakeServer() { udp_close(&sock_); }
    bool ok() const { return sock_ > 0; }
    uint16_t port() const { return port_; }
    int32_t sock() const { return sock_; }

    std::vector<Received> drain(int64_t at_ms, std::vector<sockaddr_in>* senders = nullptr) {
        std::vector<Received> out;
        for (;;) {
            uint8_t buffer[PACKET_MAX_SIZE + 2];
            sockaddr_storage from{};
            int from_len = sizeof from;
            int n = udp_recvfrom(sock_, buffer, PACKET_MAX_SIZE, &from, &from_len);
            if (n <= 0) break;
            ReceivedPacket p{};
            if (!packet_open(buffer, n, sizeof buffer, &p)) continue;
            sockaddr_in a;
            memcpy(&a, &from, sizeof a);
            out.push_back({p.header.type, p.text, ntohs(a.sin_port), p.header.sequence, at_ms});
            if (senders) senders->push_back(a);
        }
        return out;
    }

private:
    int32_t sock_ = 0;
    uint16_t port_ = 0;
};
