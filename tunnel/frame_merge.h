// What a NIC's receive offload does, for frames written into a TAP device opened with
// IFF_VNET_HDR (the client's adapter and the lab gateway's). Back-to-back TCP/IPv4 segments of
// one flow that arrive in one receive batch are joined into one large frame, which the device
// takes with a virtio-net header asking the kernel to cut it up again and fill in the TCP
// checksum; the host then sees the same segments, but the write and the kernel's receive path
// (bridge, netfilter, TCP) cost one pass per batch instead of one per segment. Anything else
// (other protocols, fragments, flags other than ACK and PSH, damaged checksums, segments out of
// order) goes out one frame per write, unchanged.
#pragma once

#include <cstdint>

// The virtio-net header in front of every frame on a TAP device opened with IFF_VNET_HDR.
struct VnetHeader {
    uint8_t flags = 0;      // 1: the checksum at csum_start + csum_offset needs filling in
    uint8_t gso_type = 0;   // 0 none, 1 TCP/IPv4
    uint16_t hdr_len = 0;   // bytes of headers before the TCP payload
    uint16_t gso_size = 0;  // payload bytes of each segment to cut
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};
constexpr int VNET_HEADER_SIZE = 10;
constexpr uint8_t VNET_NEEDS_CSUM = 1;
constexpr uint8_t VNET_GSO_TCPV4 = 1;

// The header's bytes as the device reads them (little-endian fields), and back.
void vnet_header_write(const VnetHeader& header, uint8_t out[VNET_HEADER_SIZE]);
VnetHeader vnet_header_read(const uint8_t in[VNET_HEADER_SIZE]);

// The 16-bit one's complement sum (RFC 1071) of `length` bytes, read as big-endian words, added
// to `sum`; folded, not inverted.
uint16_t ones_sum(const uint8_t* data, int length, uint32_t sum = 0);

// Completes a checksum that a virtio-net header leaves to the device (VNET_NEEDS_CSUM): the 16
// bits at csum_start + csum_offset hold the pseudo-header's sum, and the sum from csum_start to
// the end of the frame's n bytes finishes it. Without that flag nothing changes. False (frame
// unchanged) when the offsets do not lie within the frame.
bool vnet_finish_checksum(const VnetHeader& header, uint8_t* frame, int n);

class FrameMerger {
public:
    // Receives every frame to write, with its header; the frame is valid during the call.
    using Sink = void (*)(void* context, const VnetHeader& header, const uint8_t* frame, int size);
    // Segments joined at most into one frame (and 64 KiB of IP packet).
    static constexpr int MAX_SEGMENTS = 44;

    FrameMerger(Sink sink, void* context) : sink_(sink), context_(context) {}
    FrameMerger(const FrameMerger&) = delete;
    FrameMerger& operator=(const FrameMerger&) = delete;

    // One Ethernet frame of n bytes: joined to the frame being built, or written.
    void add(const uint8_t* frame, int n);
    // Writes the frame being built (end of a receive batch).
    void flush();

private:
    bool appendable(const uint8_t* frame, int header_len, int payload) const;

    Sink sink_;
    void* context_;
    uint8_t pending_[14 + 65535];
    int pending_len_ = 0;   // 0: nothing being built
    int header_len_ = 0;    // Ethernet + IP + TCP header bytes of the frame being built
    int segments_ = 0;
    int segment_size_ = 0;  // payload bytes of its first segment
    uint32_t next_seq_ = 0;
    bool push_ = false;
    bool ended_ = false;    // a shorter segment or PSH: nothing more can follow
};
