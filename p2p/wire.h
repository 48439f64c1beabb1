// The engine's `V` datagrams: 20-byte PacketHeader, text payload enciphered with a block cipher
// keyed by the header's first 16 bytes, and the message-type codes of both packet families.
#pragma once

#include <atomic>
#include <cstdint>
#include "platform/socket.h"

#include "base/runtime.h"

constexpr uint8_t PACKET_MAGIC = 0x56;      // 'V'
constexpr uint8_t PACKET_VERSION = 1;
constexpr int PACKET_HEADER_SIZE = 20;
constexpr int PACKET_MAX_TEXT = 1479;       // characters; payload at most 1480 bytes
constexpr int PACKET_MAX_PAYLOAD = 1480;
constexpr int PACKET_MAX_SIZE = 1500;       // receive buffers of the engine

enum MessageType : uint16_t {
    MSG_NAT_OPEN = 0x0000,
    MSG_PROBE = 0x1000,
    MSG_PROBE_REPLY = 0x1001,
    MSG_SERVER_LIST_REQUEST = 0x1002,
    MSG_SERVER_LIST = 0x1003,
    MSG_NAT_TEST_REQUEST = 0x1004,
    MSG_NAT_TEST_REPLY = 0x1006,
    MSG_REGISTER = 0x1007,
    MSG_REGISTER_REPLY = 0x1008,
    MSG_KEEPALIVE = 0x1009,
    MSG_KEEPALIVE_REPLY = 0x1010,
    MSG_SESSION_REQUEST = 0x1013,
    MSG_SESSION_RESULT = 0x1015,
    MSG_PEER_HELLO = 0x2000,
    MSG_PEER_HELLO_REPLY = 0x2001,
    MSG_PEER_LINK = 0x2002,
    MSG_PEER_LINK_ACK = 0x2003,
    MSG_PEER_CLOSE = 0x2004,
    MSG_PEER_BYE = 0x3005,
    // `P` packet family (never enciphered)
    MSG_MTU_PROBE = 0x2005,
    MSG_MTU_REPLY = 0x2006,
    MSG_SEGMENT = 0x2007,
    MSG_ACK_REQUEST = 0x2008,
    MSG_ACK = 0x2009,
    MSG_DATAGRAM = 0x2010,
};

// Decoded header fields (the wire form is big-endian; see packet_header_read/write).
struct PacketHeader {
    uint8_t magic;
    uint8_t version;
    uint16_t type;
    uint32_t seconds;
    uint32_t microseconds;
    uint32_t sequence;
    uint16_t length;    // payload bytes after the header
    uint16_t reserved;
};

void packet_header_write(const PacketHeader& header, uint8_t out[PACKET_HEADER_SIZE]);
PacketHeader packet_header_read(const uint8_t in[PACKET_HEADER_SIZE]);

// The block cipher: 8-byte blocks, 16-byte key, no chaining between blocks.
void block_encipher(uint8_t block[8], const uint8_t key[16]);
void block_decipher(uint8_t block[8], const uint8_t key[16]);
// Enciphers length rounded up to a multiple of 8 in place; returns the rounded length. The caller's
// buffer must hold the rounded length.
int payload_encipher(uint8_t* buffer, int length, const uint8_t key[16]);
// Deciphers every whole 8-byte block within length in place; never touches bytes past length.
void payload_decipher(uint8_t* buffer, int length, const uint8_t key[16]);

// The engine-wide datagram counter: incremented before each datagram, first datagram carries 1.
using PacketSequence = std::atomic<uint32_t>;

// The message type's name ("MSG_PEER_CLOSE"), for log lines; "unknown type" for other codes.
const char* packet_type_name(uint16_t type);

// Builds and sends one datagram (text null = header only). Returns what sendto returns. When
// `stamp` is given it receives the time of day written into the header.
int packet_send(PacketSequence& sequence, int32_t sock, const sockaddr* addr, int addr_len,
                uint16_t type, const char* text, TimeOfDay* stamp = nullptr);
int packet_send_ipv4(PacketSequence& sequence, int32_t sock, const char* host, uint16_t port,
                     uint16_t type, const char* text);

// A received datagram after validation: header decoded, payload deciphered in place, text
// NUL-terminated within the payload.
struct ReceivedPacket {
    PacketHeader header;
    const uint8_t* raw_header;  // the 20 header bytes as received (after validation)
    char* text;                 // payload text; "" when there is no payload
    int text_length;            // characters before the first NUL or the end of the payload
};

// Validates and opens a `V` datagram in place: magic 0x56, size == 20 + length, payload
// deciphered. Every receiver of `V` datagrams goes through here. Returns false for a datagram
// to drop:
//  - null buffer or out, size < 20, or capacity < size;
//  - magic not 0x56 or size != 20 + length (version and the other fields are not examined);
//  - a length that is not a multiple of 8. No sender produces one, and deciphering a partial
//    last block would mean reading or writing past the datagram.
// The text ends at its first NUL. A payload without a NUL (never sent by a peer of this system)
// has its last byte replaced by the NUL, so the text never reaches past the payload; buffer
// needs no room beyond `size`. With no payload, text is "" (read-only; never write to it).
bool packet_open(uint8_t* buffer, int size, int capacity, ReceivedPacket* out);
