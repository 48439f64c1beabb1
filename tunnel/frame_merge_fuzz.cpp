// libFuzzer target for the frame path's offloads: a receive batch of arbitrary frames through
// the joiner, each frame also as a large frame to cut under an arbitrary virtio-net header, and
// arbitrary headers through the checksum completion. Whatever the frames claim, nothing is read
// or written outside them; a joined frame stays within 64 KiB of IP packet and holds exactly the
// payloads it joined; a frame written as it came is unchanged; the segments of a cut fit their
// buffers and the MTU, carry the payload whole and in order, and have valid checksums.
//
// Input: frames one after the other, each as [2 bytes length][1 byte flags][bytes]; flag 1 makes
// the harness fill in valid IP and TCP checksums first, so the joining itself is reached; the
// flag byte's upper bits choose the segment size and MTU of the cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "tunnel/frame_merge.h"
#include "tunnel/frame_segment.h"

namespace {

struct Batch {
    std::vector<std::vector<uint8_t>> in;
    std::vector<uint8_t> choices;  // each frame's flag byte
    size_t next = 0;  // the first input frame not yet accounted for by a write
};

// Sets a valid IP header checksum and TCP checksum where the frame is long enough to hold them.
void fix_checksums(uint8_t* f, int n) {
    if (n < 14 + 20 + 20) return;
    uint8_t* ip = f + 14;
    int ip_header = (ip[0] & 0x0F) * 4;
    if (ip_header < 20 || 14 + ip_header > n) return;
    put_be16(ip + 10, 0);
    put_be16(ip + 10, static_cast<uint16_t>(~ones_sum(ip, ip_header)));
    int total = get_be16(ip + 2);
    if (total < ip_header + 20 || 14 + total > n) return;
    uint8_t* tcp = ip + ip_header;
    int tcp_length = total - ip_header;
    put_be16(tcp + 16, 0);
    uint16_t pseudo = ones_sum(ip + 12, 8, 6u + static_cast<uint32_t>(tcp_length));
    put_be16(tcp + 16, static_cast<uint16_t>(~ones_sum(tcp, tcp_length, pseudo)));
}

void sink(void* context, const VnetHeader& h, const uint8_t* frame, int size) {
    auto& batch = *static_cast<Batch*>(context);
    if (size <= 0 || size > 14 + 65535) __builtin_trap();
    // Every byte handed over is read, so a frame reaching past its buffer shows under ASan.
    volatile uint8_t sum = 0;
    for (int i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
    if (h.gso_type == 0) {
        if (batch.next >= batch.in.size()) __builtin_trap();
        const auto& original = batch.in[batch.next++];
        if (original.size() != static_cast<size_t>(size) ||
            std::memcmp(original.data(), frame, original.size()) != 0) {
            __builtin_trap();
        }
        return;
    }
    // A joined frame: the headers of its first segment, then the payload of each joined one.
    if (h.gso_type != VNET_GSO_TCPV4 || h.hdr_len > size || h.gso_size == 0) __builtin_trap();
    int at = h.hdr_len;
    while (at < size) {
        if (batch.next >= batch.in.size()) __builtin_trap();
        const auto& original = batch.in[batch.next++];
        int payload = static_cast<int>(original.size()) - h.hdr_len;
        if (payload <= 0 || payload > h.gso_size || at + payload > size ||
            std::memcmp(original.data() + h.hdr_len, frame + at, static_cast<size_t>(payload)) != 0) {
            __builtin_trap();
        }
        at += payload;
    }
}

// Cuts frame f as a large frame under a header asking for segments of `segment` bytes, into
// buffers of exactly the size a segment may take, and checks each segment.
void cut_and_check(const std::vector<uint8_t>& f, uint16_t segment, int mtu) {
    VnetHeader h{VNET_NEEDS_CSUM, VNET_GSO_TCPV4, 0, segment, 0, 0};
    FrameCut cut;
    if (!frame_cut_plan(h, f.data(), static_cast<int>(f.size()), mtu, &cut)) return;
    if (cut.segment_size <= 0 || cut.segment_size > segment) __builtin_trap();
    if (cut.header_len + cut.payload != static_cast<int>(f.size())) __builtin_trap();
    const int stride = cut.header_len + cut.segment_size;
    for (int i = 0; i < cut.segments; ++i) {
        auto out = std::make_unique<uint8_t[]>(static_cast<size_t>(stride));
        int size = 0;
        frame_cut_write(cut, f.data(), i, 1, out.get(), stride, &size);
        if (size < cut.header_len || size > stride || size - 14 > mtu) __builtin_trap();
        int offset = i * cut.segment_size;
        int payload = size - cut.header_len;
        if (offset + payload > cut.payload ||
            std::memcmp(out.get() + cut.header_len, f.data() + cut.header_len + offset,
                        static_cast<size_t>(payload)) != 0) {
            __builtin_trap();
        }
        const uint8_t* ip = out.get() + 14;
        int ip_header = (ip[0] & 0x0F) * 4;
        if (ones_sum(ip, ip_header) != 0xFFFF) __builtin_trap();
        int tcp_length = size - 14 - ip_header;
        uint16_t pseudo = ones_sum(ip + 12, 8, 6u + static_cast<uint32_t>(tcp_length));
        if (ones_sum(ip + ip_header, tcp_length, pseudo) != 0xFFFF) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Batch batch;
    size_t at = 0;
    while (at + 3 <= size && batch.in.size() < 64) {
        size_t n = get_be16(data + at) % 2048;
        uint8_t flags = data[at + 2];
        at += 3;
        n = std::min(n, size - at);
        if (n == 0) continue;  // the relay hands on no empty frame
        batch.in.emplace_back(data + at, data + at + n);
        batch.choices.push_back(flags);
        if (flags & 1) fix_checksums(batch.in.back().data(), static_cast<int>(n));
        at += n;
    }
    auto merger = std::make_unique<FrameMerger>(&sink, &batch);
    for (const auto& f : batch.in) {
        // Exactly the frame's bytes on the heap, so ASan flags any read past them.
        std::vector<uint8_t> copy(f);
        merger->add(copy.data(), static_cast<int>(copy.size()));
    }
    merger->flush();
    if (batch.next != batch.in.size()) __builtin_trap();  // every frame went out, once

    // Each frame as a large one to cut, with a segment size and MTU from its flag byte.
    for (size_t i = 0; i < batch.in.size(); ++i) {
        uint8_t choice = batch.choices[i];
        cut_and_check(batch.in[i], static_cast<uint16_t>(1 + (choice >> 1) * 23), 60 + (choice & 0x0F) * 90);
    }

    // Checksum completion under a header from the input's first bytes, over its remaining bytes.
    if (size >= VNET_HEADER_SIZE) {
        VnetHeader h = vnet_header_read(data);
        std::vector<uint8_t> frame(data + VNET_HEADER_SIZE, data + size);
        vnet_finish_checksum(h, frame.empty() ? nullptr : frame.data(), static_cast<int>(frame.size()));
    }
    return 0;
}
