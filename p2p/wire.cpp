/*
 * Builds, sends and opens the engine's `V` datagrams. packet_send stamps a header with the time of
 * day and the next value of the shared sequence counter, and writes it in network order. It then
 * pads the NUL-terminated text to a multiple of 8 and enciphers it in place, keyed by the header's
 * first 16 bytes. packet_open checks magic, size and length on a received buffer before
 * deciphering with those same 16 bytes, so sender and receiver both depend on the one layout that
 * packet_header_write and packet_header_read share.
 */
#include "p2p/wire.h"

#include <cstring>

#include "base/byte_order.h"
#include "p2p/net.h"
#include "base/runtime.h"

// Big-endian layout: magic at 0, version at 1, type at 2, seconds at 4, microseconds at 8,
// sequence at 12, length at 16, reserved at 18; packet_header_read mirrors it, and bytes 0..15 are
// the cipher key.
void packet_header_write(const PacketHeader& h, uint8_t out[PACKET_HEADER_SIZE]) {
    out[0] = h.magic;
    out[1] = h.version;
    put_be16(out + 2, h.type);
    put_be32(out + 4, h.seconds);
    put_be32(out + 8, h.microseconds);
    put_be32(out + 12, h.sequence);
    put_be16(out + 16, h.length);
    put_be16(out + 18, h.reserved);
}

PacketHeader packet_header_read(const uint8_t in[PACKET_HEADER_SIZE]) {
    PacketHeader h{};
    h.magic = in[0];
    h.version = in[1];
    h.type = get_be16(in + 2);
    h.seconds = get_be32(in + 4);
    h.microseconds = get_be32(in + 8);
    h.sequence = get_be32(in + 12);
    h.length = get_be16(in + 16);
    h.reserved = get_be16(in + 18);
    return h;
}

const char* packet_type_name(uint16_t type) {
    switch (type) {
    case MSG_NAT_OPEN: return "MSG_NAT_OPEN";
    case MSG_PROBE: return "MSG_PROBE";
    case MSG_PROBE_REPLY: return "MSG_PROBE_REPLY";
    case MSG_SERVER_LIST_REQUEST: return "MSG_SERVER_LIST_REQUEST";
    case MSG_SERVER_LIST: return "MSG_SERVER_LIST";
    case MSG_NAT_TEST_REQUEST: return "MSG_NAT_TEST_REQUEST";
    case MSG_NAT_TEST_REPLY: return "MSG_NAT_TEST_REPLY";
    case MSG_REGISTER: return "MSG_REGISTER";
    case MSG_REGISTER_REPLY: return "MSG_REGISTER_REPLY";
    case MSG_KEEPALIVE: return "MSG_KEEPALIVE";
    case MSG_KEEPALIVE_REPLY: return "MSG_KEEPALIVE_REPLY";
    case MSG_SESSION_REQUEST: return "MSG_SESSION_REQUEST";
    case MSG_SESSION_RESULT: return "MSG_SESSION_RESULT";
    case MSG_PEER_HELLO: return "MSG_PEER_HELLO";
    case MSG_PEER_HELLO_REPLY: return "MSG_PEER_HELLO_REPLY";
    case MSG_PEER_LINK: return "MSG_PEER_LINK";
    case MSG_PEER_LINK_ACK: return "MSG_PEER_LINK_ACK";
    case MSG_PEER_CLOSE: return "MSG_PEER_CLOSE";
    case MSG_PEER_BYE: return "MSG_PEER_BYE";
    case MSG_MTU_PROBE: return "MSG_MTU_PROBE";
    case MSG_MTU_REPLY: return "MSG_MTU_REPLY";
    case MSG_SEGMENT: return "MSG_SEGMENT";
    case MSG_ACK_REQUEST: return "MSG_ACK_REQUEST";
    case MSG_ACK: return "MSG_ACK";
    case MSG_DATAGRAM: return "MSG_DATAGRAM";
    default: return "unknown type";
    }
}

int packet_send(PacketSequence& sequence, int32_t sock, const sockaddr* addr, int addr_len,
                uint16_t type, const char* text, TimeOfDay* stamp) {
    uint8_t datagram[PACKET_MAX_SIZE];
    TimeOfDay now{};
    time_of_day(&now);
    if (stamp) *stamp = now;

    PacketHeader h{};
    h.magic = PACKET_MAGIC;
    h.version = PACKET_VERSION;
    h.type = type;
    h.seconds = static_cast<uint32_t>(now.seconds);
    h.microseconds = static_cast<uint32_t>(now.microseconds);
    // fetch_add returns the old value, so the first datagram carries 1 and concurrent senders each
    // get their own number.
    h.sequence = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    h.length = 0;
    packet_header_write(h, datagram);

    int payload = 0;
    if (text) {
        size_t n = strnlen(text, PACKET_MAX_TEXT);
        uint8_t* body = datagram + PACKET_HEADER_SIZE;
        std::memcpy(body, text, n);
        // The NUL and the pad bytes up to the next multiple of 8 are zero.
        size_t padded = (n + 1 + 7) & ~size_t{7};
        // Example: n = 5 gives padded (5 + 1 + 7) & ~7 = 8, zeroing bytes 5..7; n = 1479 gives
        // 1480, the largest payload.
        std::memset(body + n, 0, padded - n);
        // The NUL counts in the length, so the receiver always finds one inside the payload.
        payload = payload_encipher(body, static_cast<int>(n + 1), datagram);
    }
    // Bytes 16..19 are not part of the key, so the length goes in after enciphering.
    put_be16(datagram + 16, static_cast<uint16_t>(payload));
    return udp_sendto(sock, datagram, PACKET_HEADER_SIZE + payload, addr, addr_len);
}

int packet_send_ipv4(PacketSequence& sequence, int32_t sock, const char* host, uint16_t port,
                     uint16_t type, const char* text) {
    sockaddr_in addr{};
    // An unresolved host returns -1 without sending or taking a sequence number.
    if (!addr_resolve_ipv4(host, port, &addr)) return -1;
    return packet_send(sequence, sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, type,
                       text);
}

bool packet_open(uint8_t* buffer, int size, int capacity, ReceivedPacket* out) {
    static char empty_text[1] = {'\0'};
    if (!buffer || !out || size < PACKET_HEADER_SIZE || capacity < size) return false;
    if (buffer[0] != PACKET_MAGIC) return false;
    PacketHeader h = packet_header_read(buffer);
    // int{h.length} keeps the sum in int; a length that does not match the bytes received drops
    // the datagram.
    if (size != PACKET_HEADER_SIZE + int{h.length}) return false;
    if (h.length % 8 != 0) return false;

    out->header = h;
    out->raw_header = buffer;
    if (h.length == 0) {
        out->text = empty_text;
        out->text_length = 0;
        return true;
    }
    uint8_t* body = buffer + PACKET_HEADER_SIZE;
    // Keyed by the received header's first 16 bytes, as when sending.
    payload_decipher(body, h.length, buffer);
    char* text = reinterpret_cast<char*>(body);
    size_t n = strnlen(text, h.length);
    // Example: an 8-byte payload abcdefgh with no NUL gets byte 7 set to NUL and a text_length of
    // 7.
    if (n == h.length) {
        body[h.length - 1] = 0;
        n = h.length - 1u;
    }
    out->text = text;
    out->text_length = static_cast<int>(n);
    return true;
}
