// Cutting large TCP frames from a TAP device into ordinary segments (see frame_segment.h).
#include "tunnel/frame_segment.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/byte_order.h"

namespace {

constexpr int ETHERNET = 14;
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_CWR = 0x80;
constexpr uint8_t VNET_GSO_ECN = 0x80;  // flag beside the type: the sender set CWR

}  // namespace

// Takes the IP and TCP header lengths from the frame itself and checks that both headers lie
// within its size before any byte past them is read. The ECN bit beside the type is masked off, so
// a sender that set CWR still counts as TCP/IPv4.
bool frame_cut_plan(const VnetHeader& h, const uint8_t* f, int size, int mtu, FrameCut* out) {
    if ((h.gso_type & ~VNET_GSO_ECN) != VNET_GSO_TCPV4 || h.gso_size == 0) return false;
    if (size < ETHERNET + 20 + 20 || size > ETHERNET + 0xFFFF || get_be16(f + 12) != 0x0800) {
        return false;
    }
    const uint8_t* ip = f + ETHERNET;
    int ip_header = (ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ip_header < 20 || ip[9] != 6) return false;
    if (ETHERNET + ip_header + 20 > size) return false;
    int tcp_header = (ip[ip_header + 12] >> 4) * 4;
    int header_len = ETHERNET + ip_header + tcp_header;
    if (tcp_header < 20 || header_len > size) return false;
    // The segment shrinks so that the IP header, TCP header and payload fit the MTU: mtu 1500 with
    // 20 + 32 header bytes and gso_size 1460 gives min(1460, 1448) = 1448.
    int segment = std::min<int>(h.gso_size, mtu - ip_header - tcp_header);
    if (segment <= 0) return false;
    out->header_len = header_len;
    out->segment_size = segment;
    out->payload = size - header_len;
    // Ceiling division: a payload of 3000 with segment 1448 gives 3 segments (1448, 1448, 104). A
    // frame with no payload still gives one segment that holds only the headers.
    out->segments = out->payload == 0 ? 1 : (out->payload + segment - 1) / segment;
    return true;
}

void frame_cut_write(const FrameCut& cut, const uint8_t* f, int first, int count, uint8_t* out,
                     int stride, int* sizes) {
    // These fields are read once from the source frame, because every copy in out is rewritten.
    const int ip_header = (f[ETHERNET] & 0x0F) * 4;
    const uint16_t id = get_be16(f + ETHERNET + 4);
    const uint32_t seq = get_be32(f + ETHERNET + ip_header + 4);
    const uint8_t flags = f[ETHERNET + ip_header + 13];
    // Stops at cut.segments even where count reaches further, so sizes past that are left
    // untouched.
    for (int i = first; i < first + count && i < cut.segments; ++i) {
        uint8_t* o = out + static_cast<std::ptrdiff_t>(i - first) * stride;
        int offset = i * cut.segment_size;
        int payload = std::min(cut.segment_size, cut.payload - offset);
        std::memcpy(o, f, static_cast<size_t>(cut.header_len));
        std::memcpy(o + cut.header_len, f + cut.header_len + offset, static_cast<size_t>(payload));
        uint8_t* ip = o + ETHERNET;
        int total = cut.header_len - ETHERNET + payload;
        put_be16(ip + 2, static_cast<uint16_t>(total));
        // The IP id grows by the segment index and wraps at 16 bits.
        put_be16(ip + 4, static_cast<uint16_t>(id + i));
        // The field is zeroed first so that the old checksum does not enter the new sum.
        put_be16(ip + 10, 0);
        put_be16(ip + 10, static_cast<uint16_t>(~ones_sum(ip, ip_header)));
        uint8_t* tcp = ip + ip_header;
        put_be32(tcp + 4, seq + static_cast<uint32_t>(offset));
        uint8_t own = flags;
        if (i > 0) own &= static_cast<uint8_t>(~TCP_CWR);
        if (i < cut.segments - 1) own &= static_cast<uint8_t>(~(TCP_FIN | TCP_PSH));
        tcp[13] = own;
        int tcp_length = total - ip_header;
        put_be16(tcp + 16, 0);
        uint16_t pseudo = ones_sum(ip + 12, 8, 6u + static_cast<uint32_t>(tcp_length));
        put_be16(tcp + 16, static_cast<uint16_t>(~ones_sum(tcp, tcp_length, pseudo)));
        sizes[i - first] = ETHERNET + total;
    }
}
