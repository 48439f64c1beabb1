// Joining TCP segments for a TAP device (see frame_merge.h).
#include "tunnel/frame_merge.h"

#include <cstring>

#include "base/byte_order.h"

namespace {

constexpr int ETHERNET = 14;
constexpr int IP = 20;  // IPv4 headers without options only
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;

void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The pseudo-header's sum for a TCP segment of tcp_length bytes under this IPv4 header.
uint16_t pseudo_sum(const uint8_t* ip, int tcp_length) {
    return ones_sum(ip + 12, 8, 6u + static_cast<uint32_t>(tcp_length));
}

struct Segment {
    int header_len;  // Ethernet + IP + TCP
    int payload;
    uint32_t seq;
    bool push;
};

// A whole, undamaged TCP/IPv4 segment with payload and only ACK (and PSH) set.
bool tcp_segment(const uint8_t* f, int n, Segment* out) {
    if (n < ETHERNET + IP + 20 || get_be16(f + 12) != 0x0800) return false;
    const uint8_t* ip = f + ETHERNET;
    if (ip[0] != 0x45 || ip[9] != 6) return false;
    int total = get_be16(ip + 2);
    if (total != n - ETHERNET) return false;            // padded or cut short
    if ((get_be16(ip + 6) & 0x3FFF) != 0) return false;  // a fragment
    if (ones_sum(ip, IP) != 0xFFFF) return false;
    const uint8_t* tcp = ip + IP;
    int header = (tcp[12] >> 4) * 4;
    if (header < 20 || IP + header >= total) return false;  // no payload
    if ((tcp[13] & ~TCP_PSH) != TCP_ACK) return false;
    if (ones_sum(tcp, total - IP, pseudo_sum(ip, total - IP)) != 0xFFFF) return false;
    out->header_len = ETHERNET + IP + header;
    out->payload = total - IP - header;
    out->seq = get_be32(tcp + 4);
    out->push = (tcp[13] & TCP_PSH) != 0;
    return true;
}

}  // namespace

void vnet_header_write(const VnetHeader& h, uint8_t out[VNET_HEADER_SIZE]) {
    out[0] = h.flags;
    out[1] = h.gso_type;
    put_le16(out + 2, h.hdr_len);
    put_le16(out + 4, h.gso_size);
    put_le16(out + 6, h.csum_start);
    put_le16(out + 8, h.csum_offset);
}

VnetHeader vnet_header_read(const uint8_t in[VNET_HEADER_SIZE]) {
    VnetHeader h;
    h.flags = in[0];
    h.gso_type = in[1];
    h.hdr_len = get_le16(in + 2);
    h.gso_size = get_le16(in + 4);
    h.csum_start = get_le16(in + 6);
    h.csum_offset = get_le16(in + 8);
    return h;
}

bool vnet_finish_checksum(const VnetHeader& h, uint8_t* frame, int n) {
    if ((h.flags & VNET_NEEDS_CSUM) == 0) return true;
    int start = h.csum_start, at = h.csum_start + h.csum_offset;
    if (start >= n || at + 2 > n) return false;
    put_be16(frame + at, static_cast<uint16_t>(~ones_sum(frame + start, n - start)));
    return true;
}

uint16_t ones_sum(const uint8_t* p, int length, uint32_t sum) {
    // Little-endian words summed eight bytes at a time; a one's complement sum of byte-swapped
    // words is the byte-swapped sum, so one swap at the end gives the big-endian sum.
    uint64_t acc = 0;
    while (length >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        acc += (v & 0xFFFFFFFFu) + (v >> 32);
        p += 8;
        length -= 8;
    }
    while (length >= 2) {
        acc += static_cast<uint64_t>(p[0] | p[1] << 8);
        p += 2;
        length -= 2;
    }
    if (length > 0) acc += p[0];
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    uint32_t total = static_cast<uint32_t>(((acc & 0xFF) << 8) | (acc >> 8)) + sum;
    while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
    return static_cast<uint16_t>(total);
}

bool FrameMerger::appendable(const uint8_t* f, int header_len, int payload) const {
    if (ended_ || segments_ >= MAX_SEGMENTS || header_len != header_len_) return false;
    if (payload > segment_size_ || pending_len_ - ETHERNET + payload > 0xFFFF) return false;
    if (get_be32(f + ETHERNET + IP + 4) != next_seq_) return false;
    const uint8_t* p = pending_;
    const uint8_t* ip = f + ETHERNET;
    const uint8_t* pip = p + ETHERNET;
    // Same addresses, ports, type of service, fragment flags, TTL, acknowledgement, window and
    // options: the segments one sender cut from one write.
    return std::memcmp(f, p, ETHERNET) == 0 && ip[1] == pip[1] &&
           std::memcmp(ip + 6, pip + 6, 3) == 0 && std::memcmp(ip + 12, pip + 12, 8) == 0 &&
           std::memcmp(ip + IP, pip + IP, 4) == 0 &&                 // ports
           std::memcmp(ip + IP + 8, pip + IP + 8, 5) == 0 &&         // ack, data offset
           std::memcmp(ip + IP + 14, pip + IP + 14, 2) == 0 &&       // window
           std::memcmp(f + ETHERNET + IP + 20, p + ETHERNET + IP + 20,
                       static_cast<size_t>(header_len - ETHERNET - IP - 20)) == 0;  // options
}

void FrameMerger::add(const uint8_t* frame, int n) {
    Segment seg;
    if (!tcp_segment(frame, n, &seg)) {
        flush();
        sink_(context_, VnetHeader{}, frame, n);
        return;
    }
    if (pending_len_ > 0 && appendable(frame, seg.header_len, seg.payload)) {
        std::memcpy(pending_ + pending_len_, frame + seg.header_len, static_cast<size_t>(seg.payload));
        pending_len_ += seg.payload;
        segments_ += 1;
        next_seq_ += static_cast<uint32_t>(seg.payload);
        push_ = push_ || seg.push;
        ended_ = seg.push || seg.payload < segment_size_;
        return;
    }
    flush();
    std::memcpy(pending_, frame, static_cast<size_t>(n));
    pending_len_ = n;
    header_len_ = seg.header_len;
    segments_ = 1;
    segment_size_ = seg.payload;
    next_seq_ = seg.seq + static_cast<uint32_t>(seg.payload);
    push_ = seg.push;
    ended_ = seg.push;
}

void FrameMerger::flush() {
    if (pending_len_ == 0) return;
    VnetHeader h;
    if (segments_ > 1) {
        uint8_t* ip = pending_ + ETHERNET;
        int total = pending_len_ - ETHERNET;
        put_be16(ip + 2, static_cast<uint16_t>(total));
        put_be16(ip + 10, 0);
        put_be16(ip + 10, static_cast<uint16_t>(~ones_sum(ip, IP)));
        uint8_t* tcp = ip + IP;
        if (push_) tcp[13] |= TCP_PSH;
        // As the kernel leaves it for a device that fills in checksums: the pseudo-header's
        // sum, which the segmentation completes for every segment it cuts.
        put_be16(tcp + 16, pseudo_sum(ip, total - IP));
        h.flags = VNET_NEEDS_CSUM;
        h.gso_type = VNET_GSO_TCPV4;
        h.hdr_len = static_cast<uint16_t>(header_len_);
        h.gso_size = static_cast<uint16_t>(segment_size_);
        h.csum_start = ETHERNET + IP;
        h.csum_offset = 16;
    }
    int length = pending_len_;
    pending_len_ = 0;
    segments_ = 0;
    ended_ = false;
    push_ = false;
    sink_(context_, h, pending_, length);
}
