// Messages between tarnwickd and its clients (the window, tarnwick-cli) on the control socket:
// the calls of the tunnel service as small length-framed requests, one reply each. The layout,
// codes and limits are described in docs/control-protocol.md; this codec is the only code that
// reads or writes them, on both sides. It makes no system calls, so every host builds it.
//
// A message: length (2 bytes: the bytes after this field), version (1), type (1), then the
// fields of the type. Every integer is big-endian; a text is one length byte and that many
// bytes, no zero among them. A decoder takes a message only when its length field, the fields
// of its type and the bytes received agree exactly.
#pragma once

#include <cstdint>

#include "tunnel/tunnel.h"

constexpr uint8_t CONTROL_VERSION = 1;
constexpr int CONTROL_LENGTH_SIZE = 2;
constexpr int CONTROL_HEADER_SIZE = 4;    // length, version, type
constexpr int CONTROL_MESSAGE_MAX = 512;  // a whole message, its length field included
constexpr int CONTROL_TEXT_MAX = 127;     // bytes of one text field

enum ControlType : uint8_t {
    CONTROL_START = 0x01,       // tunnel_start with the daemon's rendezvous server
    CONTROL_CONNECT = 0x02,     // tunnel_set_default_route and tunnel_connect, for one user
    CONTROL_DISCONNECT = 0x03,  // tunnel_disconnect
    CONTROL_STATE = 0x04,       // tunnel_state
    CONTROL_INFO = 0x05,        // tunnel_info
    CONTROL_DETAILS = 0x06,     // tunnel_details
    CONTROL_STOP = 0x07,        // this client no longer needs the service (tunnel_stop when
                                // nobody does)
    CONTROL_STATUS = 0x08,      // the state with its owner, for `tarnwick-cli status`
    CONTROL_REPLY = 0x80,       // a reply's type is its request's type with this bit set
    CONTROL_ERROR = 0xFF,       // the request was not carried out; an error code follows
};

// Flags of CONTROL_CONNECT.
constexpr uint8_t CONTROL_FLAG_DEFAULT_ROUTE = 0x01;  // all traffic through the tunnel
// The target outlives the connection that set it (tarnwick-cli up); without it the daemon
// disconnects when that connection closes, as the window's tunnel ended with the window.
constexpr uint8_t CONTROL_FLAG_PERSISTENT = 0x02;

// Results the daemon gives besides those of the tunnel service's calls.
enum ControlResult : int32_t {
    CONTROL_OTHER_USER = -20,  // the tunnel is another user's: connect and disconnect refused
    CONTROL_BAD_FIELD = -21,   // a login text the gateway cannot take (empty, too long, '|')
};

// Codes of a CONTROL_ERROR reply.
enum ControlError : int32_t {
    CONTROL_ERROR_REFUSED = 1,    // the client is neither root nor in the group tarnwick
    CONTROL_ERROR_BUSY = 2,       // the daemon serves as many clients as it takes
    CONTROL_ERROR_MALFORMED = 3,  // the request did not decode; the connection is closed
    CONTROL_ERROR_VERSION = 4,    // a version this daemon does not speak
};

// What a client reports for a call that never reached the tunnel service. Never on the wire;
// far from the service's own codes, so they mean one thing wherever a state code is expected.
enum ControlProblem : int32_t {
    TUNNEL_SERVICE_UNREACHABLE = -990,  // no daemon answers on the socket
    TUNNEL_SERVICE_REFUSED = -991,      // the daemon (or the socket's mode) refuses this user
    TUNNEL_SERVICE_BUSY = -992,         // the daemon has no room for another client
    TUNNEL_SERVICE_MISMATCH = -993,     // the daemon does not understand this client
};
inline bool control_problem(int32_t code) {
    return code <= TUNNEL_SERVICE_UNREACHABLE && code >= TUNNEL_SERVICE_MISMATCH;
}

struct ControlRequest {
    uint8_t type = 0;
    uint8_t flags = 0;  // CONTROL_CONNECT
    char serial[CONTROL_TEXT_MAX + 1] = {};
    char account[CONTROL_TEXT_MAX + 1] = {};
    char password[CONTROL_TEXT_MAX + 1] = {};
};

// Flags of the status.
constexpr uint8_t CONTROL_STATUS_STARTED = 0x01;        // the tunnel service runs
constexpr uint8_t CONTROL_STATUS_PERSISTENT = 0x02;     // the target outlives its client
constexpr uint8_t CONTROL_STATUS_DEFAULT_ROUTE = 0x04;  // the target sends all traffic through
constexpr uint32_t CONTROL_NO_OWNER = 0xFFFFFFFFu;

struct ControlStatus {
    int32_t state = 0;                    // as tunnel_state
    uint32_t owner_uid = CONTROL_NO_OWNER;  // who set the target
    uint8_t flags = 0;
};

struct ControlReply {
    uint8_t type = 0;     // the request's type | CONTROL_REPLY, or CONTROL_ERROR
    int32_t result = 0;   // the call's result (STATE: the state); CONTROL_ERROR: the error code
    TunnelInfo info{};        // CONTROL_INFO with result 0
    TunnelDetails details{};  // CONTROL_DETAILS with result 0
    ControlStatus status{};   // CONTROL_STATUS (result 0)
};

// Writes the message into `out`; its length, or -1 when it does not fit `capacity` or a text
// is longer than CONTROL_TEXT_MAX (texts of TunnelInfo and TunnelDetails are taken up to their
// first zero).
int control_encode_request(const ControlRequest& request, uint8_t* out, int capacity);
int control_encode_reply(const ControlReply& reply, uint8_t* out, int capacity);

// Decodes one whole message of `length` bytes (length field included): 0, or
// CONTROL_ERROR_VERSION for another version, or CONTROL_ERROR_MALFORMED for anything else that
// does not match (unknown type, a field cut short, bytes left over, a zero inside a text, a
// text longer than its field).
int control_decode_request(const uint8_t* message, int length, ControlRequest* out);
int control_decode_reply(const uint8_t* message, int length, ControlReply* out);

// How long the message that begins at `data` is, length field included, once its length field
// has arrived: 0 while fewer than 2 bytes are there, -1 when the length field announces less
// than a header or more than CONTROL_MESSAGE_MAX.
int control_message_length(const uint8_t* data, int available);

// The reply a request gets when it is not carried out: a CONTROL_ERROR with `code`.
ControlReply control_error_reply(int32_t code);
