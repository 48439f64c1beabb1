// TCP/IPv4 segments in Ethernet frames for the tests of the frame path (joining, cutting, relay),
// built and checked with a reference checksum of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/byte_order.h"

namespace tcp_frames {

// Reference one's complement sum, a big-endian word at a time.
inline uint32_t slow_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

inline uint32_t tcp_pseudo(const uint8_t* ip, size_t tcp_length) {
    return slow_sum(ip + 12, 8, 6 + static_cast<uint32_t>(tcp_length));
}

struct Flow {
    uint16_t source_port = 40000;
    uint32_t ack = 777;
    uint16_t id = 1;
};

// A TCP/IPv4 segment in an Ethernet frame, with 12 bytes of options (NOP NOP timestamps) and
// valid checksums; the payload byte at sequence number s is s % 251.
inline std::vector<uint8_t> segment(uint32_t seq, int payload, uint8_t flags = 0x10, Flow flow = {}) {
    const int tcp_header = 32;
    std::vector<uint8_t> f(14 + 20 + tcp_header + static_cast<size_t>(payload));
    const uint8_t macs[12] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
    std::memcpy(f.data(), macs, 12);
    put_be16(&f[12], 0x0800);
    uint8_t* ip = &f[14];
    ip[0] = 0x45;
    put_be16(ip + 2, static_cast<uint16_t>(20 + tcp_header + payload));
    put_be16(ip + 4, flow.id);
    put_be16(ip + 6, 0x4000);  // DF
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t addresses[8] = {192, 168, 20, 200, 192, 168, 20, 10};
    std::memcpy(ip + 12, addresses, 8);
    put_be16(ip + 10, static_cast<uint16_t>(~slow_sum(ip, 20)));
    uint8_t* tcp = ip + 20;
    put_be16(tcp, flow.source_port);
    put_be16(tcp + 2, 5201);
    put_be32(tcp + 4, seq);
    put_be32(tcp + 8, flow.ack);
    tcp[12] = static_cast<uint8_t>(tcp_header / 4 << 4);
    tcp[13] = flags;
    put_be16(tcp + 14, 502);
    const uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 5};
    std::memcpy(tcp + 20, options, 12);
    for (int i = 0; i < payload; ++i) tcp[tcp_header + i] = static_cast<uint8_t>((seq + i) % 251);
    size_t tcp_length = static_cast<size_t>(tcp_header + payload);
    put_be16(tcp + 16, static_cast<uint16_t>(~slow_sum(tcp, tcp_length, tcp_pseudo(ip, tcp_length))));
    return f;
}

}  // namespace tcp_frames
