// The tunnel's messages with the gateway: the 8-byte TunnelHeader, the key scheme shared with
// the gateway, and the control messages carried on the session's reliable stream (login, login
// reply, ready notice, route list). Frames use the same header and keys (tunnel/relay.h).
#pragma once

#include <cstdint>

#include "tunnel/host/host_logic.h"
#include "tunnel/peer.h"
#include "tunnel/service_state.h"

enum TunnelMessageType : uint16_t {
    TUN_LOGIN = 0x1010,
    TUN_LOGIN_REPLY = 0x1011,
    TUN_FRAME = 0x1012,
    TUN_READY = 0x1013,
    TUN_ROUTES = 0x1014,
};

constexpr int TUNNEL_HEADER_SIZE = 8;
// The longest frame one TUN_FRAME datagram carries: header and frame padded to 8 bytes within
// P2P_MAX_FRAME.
constexpr int TUNNEL_FRAME_MAX = (P2P_MAX_FRAME - TUNNEL_HEADER_SIZE) / 8 * 8;
constexpr int TUN_LOGIN_PAYLOAD = 72;
constexpr int TUN_LOGIN_SIZE = TUNNEL_HEADER_SIZE + TUN_LOGIN_PAYLOAD;  // 80
constexpr int TUN_LOGIN_REPLY_ACCEPTED = 94;  // payload bytes an accepted reply carries
constexpr int TUNNEL_CONTROL_CAPACITY = 10240;  // one stream read; the buffer has one byte more
constexpr int TUNNEL_ROUTE_MAX = TUNNEL_MAX_ROUTES;

// Decoded header; on the wire every field is big-endian 16-bit.
struct TunnelHeader {
    uint16_t type;
    uint16_t key_index;       // 0: payload as is; 1..17 from senders: enciphered with that key
    uint16_t plain_length;    // payload length before enciphering
    uint16_t payload_length;  // payload bytes following the header
};

void tunnel_header_write(const TunnelHeader& header, uint8_t out[TUNNEL_HEADER_SIZE]);
TunnelHeader tunnel_header_read(const uint8_t in[TUNNEL_HEADER_SIZE]);

// 32-byte key table shared with the gateway; the key of index i is the 16 bytes from i - 1.
extern const uint8_t TUNNEL_KEYS[32];
constexpr int TUNNEL_KEY_LAST = 17;  // highest index whose key lies inside the table

// The key of index 1..17, or null for any other index.
const uint8_t* tunnel_key(int index);
// A fresh key index for one outgoing message: 1..17.
int tunnel_pick_key();

// Checks a received tunnel message (header + payload, `length` bytes in all) and deciphers its
// payload in place. Returns false when the message must be dropped: shorter than a header,
// length not payload_length + 8, or key index 18, whose key would need a byte beyond the table.
// Indices 0 and above 18 leave the payload as it is. Only whole 8-byte blocks inside the
// payload are deciphered, so an odd payload_length never reaches past the message.
bool tunnel_message_open(uint8_t* message, int length, TunnelHeader* header);

// Copies a text that is already in the gateway's code page (GBK / GB18030: a byte from 0x81 opens
// a two-byte character, or a four-byte one when the next byte is a digit), NUL-terminated and cut
// to at most size - 1 bytes at a character boundary, so a long text never ends in half a
// character. Returns the number of bytes copied.
int copy_gateway_text(char* out, int size, const char* text);

// Matches one route-list line against "%[0-9,.]|%[0-9,.]": a run of digits, commas and full
// stops, a vertical bar, another such run; anything after the second run is ignored. Lines with
// a field longer than 15 characters are refused rather than stored cut (a cut address routes
// somewhere else). Returns true and fills both texts on a match.
bool parse_route_line(const char* line, int length, char dest[16], char mask[16]);

// Control steps of the supervisor. Each works on the given service record, reaches the adapter
// through `host` and the engine through `peer`.
void send_login(TunnelServiceState& state, const TunnelPeer& peer);
void send_ready(TunnelServiceState& state, const TunnelPeer& peer);
// What a state code means, for the log (English).
const char* tunnel_state_meaning(int32_t code);
// Ends the session on a failure (one log line with the code and the next attempt): restores the host when anything was configured, records `code`
// in `state`, sets `since` to `retry_base` (monotonic seconds; the next open follows 30 s later)
// and closes the session.
void end_session(TunnelServiceState& state, HostInterface& host, const TunnelPeer& peer,
                 int32_t code, int64_t retry_base);
// The accepted configuration is in place: the connection is up from now on.
void mark_connected(TunnelServiceState& state);
// One stream read of `length` bytes (the buffer may be written in place).
void handle_control(TunnelServiceState& state, HostInterface& host, const TunnelPeer& peer,
                    uint8_t* message, int length);
// A deciphered login reply payload of `payload_length` bytes.
void handle_login_reply(TunnelServiceState& state, HostInterface& host, const TunnelPeer& peer,
                        const uint8_t* payload, int payload_length);
// A deciphered route list: the text is the first `plain_length` bytes of `payload`.
void handle_route_list(TunnelServiceState& state, const uint8_t* payload, int plain_length);
