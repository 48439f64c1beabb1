// What a NIC's segmentation offload does, for frames read from a TAP device that offered it
// (TUNSETOFFLOAD with TSO4): the kernel hands one large TCP/IPv4 frame and a virtio-net header
// with the segment size, and the tunnel, which carries ordinary Ethernet frames, cuts it into
// the segments a device would have sent: the headers of the large frame on each, IP ids
// counting up from its id, sequence numbers advancing by the payload before, CWR only on the
// first segment, FIN and PSH only on the last, and every IP and TCP checksum complete.
#pragma once

#include <cstdint>

#include "tunnel/frame_merge.h"

// How a large frame is cut: its header bytes and the payload bytes of each segment.
struct FrameCut {
    int header_len = 0;  // Ethernet + IP + TCP
    int segment_size = 0;
    int payload = 0;
    int segments = 0;
};

// Plans the cut of a `size`-byte frame under header h into frames whose IP packets are at most
// `mtu` bytes (the segment size the header asks for, smaller where the MTU needs it). False
// when the frame is no TCP/IPv4 segment the header could describe (then it cannot be sent).
bool frame_cut_plan(const VnetHeader& h, const uint8_t* frame, int size, int mtu, FrameCut* out);

// Writes segments [first, first + count) of the planned cut, segment i at out + i * stride
// (each of stride bytes at least header_len + segment_size), and its length into sizes[i].
void frame_cut_write(const FrameCut& cut, const uint8_t* frame, int first, int count, uint8_t* out,
                     int stride, int* sizes);
