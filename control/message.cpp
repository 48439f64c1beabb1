/*
 * Encodes and decodes the control messages between client and service in caller-supplied buffers.
 * Each message is a 16-bit big-endian length of the bytes after it, then a version byte, a type
 * byte and a body whose fields depend on the type. Numbers are big-endian; a text is a length byte
 * followed by its bytes. Writer and Reader carry an ok flag that the first overrun or bad field
 * clears, so field code never checks each step: finish and done test it once at the end. Decoders
 * reset their output whenever they fail, and refuse trailing bytes.
 */
#include "control/message.h"

#include <cstring>

#include "base/byte_order.h"

namespace {

// Appends fields to a fixed buffer; once one does not fit, nothing more is written and the
// message is refused.
struct Writer {
    uint8_t* out;
    int capacity;
    int length = 0;
    bool ok = true;

    // Hands out the next n bytes. Once one write fails, nothing later is written, and finish
    // refuses the message.
    uint8_t* room(int n) {
        if (!ok || n > capacity - length) {
            ok = false;
            return nullptr;
        }
        uint8_t* at = out + length;
        length += n;
        return at;
    }
    void u8(uint8_t v) {
        if (uint8_t* p = room(1)) *p = v;
    }
    void u32(uint32_t v) {
        if (uint8_t* p = room(4)) put_be32(p, v);
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void u64(uint64_t v) {
        if (uint8_t* p = room(8)) put_be64(p, v);
    }
    // The float is sent as its bit pattern, in big-endian order like the integers.
    void f32(float v) {
        uint32_t bits = 0;
        static_assert(sizeof bits == sizeof v);
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    // The bytes up to the first zero, at most `size` of them.
    void text(const char* s, size_t size) {
        // strnlen over an array of N bytes means an array without a zero sends all N.
        size_t n = strnlen(s, size);
        // A text over CONTROL_TEXT_MAX refuses the whole message rather than being cut.
        if (n > static_cast<size_t>(CONTROL_TEXT_MAX)) {
            ok = false;
            return;
        }
        u8(static_cast<uint8_t>(n));
        if (uint8_t* p = room(static_cast<int>(n))) std::memcpy(p, s, n);
    }
    template <size_t N>
    void text(const char (&s)[N]) {
        text(s, N);
    }
};

// Reads fields from a received message; every read checks the bytes that are left.
struct Reader {
    const uint8_t* data;
    int length;
    int at = 0;
    bool ok = true;

    // Nothing past length is ever read; after a failure, every later field reads as 0.
    const uint8_t* take(int n) {
        if (!ok || n > length - at) {
            ok = false;
            return nullptr;
        }
        const uint8_t* p = data + at;
        at += n;
        return p;
    }
    uint8_t u8() {
        const uint8_t* p = take(1);
        return p ? *p : 0;
    }
    uint32_t u32() {
        const uint8_t* p = take(4);
        return p ? get_be32(p) : 0;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64() {
        const uint8_t* p = take(8);
        return p ? get_be64(p) : 0;
    }
    float f32() {
        uint32_t bits = u32();
        float v = 0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // A text into a field of N bytes: it must leave room for the closing zero and hold none.
    template <size_t N>
    void text(char (&out)[N]) {
        // The field is zeroed first, so it holds an empty text when the read fails and keeps a
        // closing zero after a good one.
        std::memset(out, 0, N);
        uint8_t n = u8();
        const uint8_t* p = take(n);
        if (p == nullptr) return;
        // n must be below N so the zero at out[n] survives, and an embedded zero would shorten the
        // text. Into a char[16], a 15-byte text passes and a 16-byte text is refused.
        if (n >= N || std::memchr(p, 0, n) != nullptr) {
            ok = false;
            return;
        }
        std::memcpy(out, p, n);
    }
    // A message is good only when every field read correctly and every byte was used.
    bool done() const { return ok && at == length; }
};

void put_header(Writer& w, uint8_t type) {
    // Reserves the length field, whose value is known only once the body is written.
    w.room(CONTROL_LENGTH_SIZE);  // filled in once the length is known
    w.u8(CONTROL_VERSION);
    w.u8(type);
}

int finish(Writer& w) {
    if (!w.ok || w.length > CONTROL_MESSAGE_MAX) return -1;
    // The field counts the bytes after itself: a request with no body carries 2, for its version
    // and type bytes.
    put_be16(w.out, static_cast<uint16_t>(w.length - CONTROL_LENGTH_SIZE));
    return w.length;
}

// The field order here must match get_info field for field, since the bytes carry no field names.
void put_info(Writer& w, const TunnelInfo& info) {
    w.i32(info.mtu);
    w.text(info.gateway_lan_ip);
    w.text(info.gateway_lan_mask);
    w.text(info.local_ip);
    w.text(info.local_mask);
    w.i32(info.seconds);
}

void get_info(Reader& r, TunnelInfo* info) {
    info->mtu = r.i32();
    r.text(info->gateway_lan_ip);
    r.text(info->gateway_lan_mask);
    r.text(info->local_ip);
    r.text(info->local_mask);
    info->seconds = r.i32();
}

// Must match get_details in order and width; put_info's fields come first.
void put_details(Writer& w, const TunnelDetails& d) {
    put_info(w, d.info);
    w.i32(d.path);
    w.text(d.peer_addr);
    w.i32(d.peer_port);
    w.i32(d.nat_type);
    w.i32(d.peer_nat_type);
    w.u32(d.rtt_us);
    w.f32(d.tx_rate);
    w.f32(d.rx_rate);
    w.f32(d.tx_loss);
    w.f32(d.rx_loss);
    w.u64(d.frames_sent);
    w.u64(d.bytes_sent);
    w.u64(d.frames_received);
    w.u64(d.bytes_received);
    w.u64(static_cast<uint64_t>(d.connected_at));
    w.u64(static_cast<uint64_t>(d.connected_seconds));
}

void get_details(Reader& r, TunnelDetails* d) {
    get_info(r, &d->info);
    d->path = r.i32();
    r.text(d->peer_addr);
    d->peer_port = r.i32();
    d->nat_type = r.i32();
    d->peer_nat_type = r.i32();
    d->rtt_us = r.u32();
    d->tx_rate = r.f32();
    d->rx_rate = r.f32();
    d->tx_loss = r.f32();
    d->rx_loss = r.f32();
    d->frames_sent = r.u64();
    d->bytes_sent = r.u64();
    d->frames_received = r.u64();
    d->bytes_received = r.u64();
    d->connected_at = static_cast<int64_t>(r.u64());
    d->connected_seconds = static_cast<int64_t>(r.u64());
}

// Request types form the range from CONTROL_START to CONTROL_STATUS; anything outside it is not a
// request.
bool request_type(uint8_t type) { return type >= CONTROL_START && type <= CONTROL_STATUS; }

// The only flags a connect request may carry; any other bit refuses the request on both sides.
constexpr uint8_t kConnectFlags = CONTROL_FLAG_DEFAULT_ROUTE | CONTROL_FLAG_PERSISTENT;

// The header of a received message: its length field must match the bytes received. 0, or the
// error code.
int open_message(const uint8_t* message, int length, Reader* r, uint8_t* type) {
    if (message == nullptr || length < CONTROL_HEADER_SIZE || length > CONTROL_MESSAGE_MAX) {
        return CONTROL_ERROR_MALFORMED;
    }
    // The length field must count exactly the bytes received, neither fewer nor more.
    if (control_message_length(message, length) != length) return CONTROL_ERROR_MALFORMED;
    if (message[2] != CONTROL_VERSION) return CONTROL_ERROR_VERSION;
    *type = message[3];
    *r = Reader{message, length, CONTROL_HEADER_SIZE};
    return 0;
}

}  // namespace

// Returns 0 when too few bytes have arrived to read the length, -1 for a length the protocol
// cannot have, and otherwise the whole message's size; a reader of a byte stream can frame
// messages with it.
int control_message_length(const uint8_t* data, int available) {
    if (available < CONTROL_LENGTH_SIZE) return 0;
    int total = CONTROL_LENGTH_SIZE + get_be16(data);
    if (total < CONTROL_HEADER_SIZE || total > CONTROL_MESSAGE_MAX) return -1;
    return total;
}

int control_encode_request(const ControlRequest& request, uint8_t* out, int capacity) {
    if (!request_type(request.type)) return -1;
    Writer w{out, capacity};
    put_header(w, request.type);
    if (request.type == CONTROL_CONNECT) {
        // A request with an unknown flag bit is refused here rather than sent.
        if ((request.flags & ~kConnectFlags) != 0) return -1;
        w.u8(request.flags);
        w.text(request.serial);
        w.text(request.account);
        w.text(request.password);
    }
    return finish(w);
}

int control_decode_request(const uint8_t* message, int length, ControlRequest* out) {
    *out = ControlRequest{};
    Reader r{nullptr, 0};
    uint8_t type = 0;
    if (int error = open_message(message, length, &r, &type); error != 0) return error;
    if (!request_type(type)) return CONTROL_ERROR_MALFORMED;
    out->type = type;
    if (type == CONTROL_CONNECT) {
        out->flags = r.u8();
        // The flag check is folded into ok, so the texts are still read and the outcome is decided
        // in one place below.
        r.ok = r.ok && (out->flags & ~kConnectFlags) == 0;
        r.text(out->serial);
        r.text(out->account);
        r.text(out->password);
    }
    if (!r.done()) {
        *out = ControlRequest{};
        return CONTROL_ERROR_MALFORMED;
    }
    return 0;
}

int control_encode_reply(const ControlReply& reply, uint8_t* out, int capacity) {
    Writer w{out, capacity};
    put_header(w, reply.type);
    // An error reply has no request type behind it and carries only the code.
    if (reply.type == CONTROL_ERROR) {
        w.i32(reply.result);
        return finish(w);
    }
    // Any other reply type is a request type with the CONTROL_REPLY bit set.
    if ((reply.type & CONTROL_REPLY) == 0 || !request_type(reply.type & ~CONTROL_REPLY)) return -1;
    uint8_t type = reply.type & ~CONTROL_REPLY;
    // A status reply carries state, owner and flags, but no result.
    if (type == CONTROL_STATUS) {
        w.i32(reply.status.state);
        w.u32(reply.status.owner_uid);
        w.u8(reply.status.flags);
        return finish(w);
    }
    w.i32(reply.result);
    // Info and details bodies follow only a result of 0; for a failed request the reply is the
    // result alone.
    if (type == CONTROL_INFO && reply.result == 0) put_info(w, reply.info);
    if (type == CONTROL_DETAILS && reply.result == 0) put_details(w, reply.details);
    return finish(w);
}

int control_decode_reply(const uint8_t* message, int length, ControlReply* out) {
    *out = ControlReply{};
    Reader r{nullptr, 0};
    uint8_t type = 0;
    if (int error = open_message(message, length, &r, &type); error != 0) return error;
    out->type = type;
    if (type == CONTROL_ERROR) {
        out->result = r.i32();
    } else if ((type & CONTROL_REPLY) == 0 || !request_type(type & ~CONTROL_REPLY)) {
        return CONTROL_ERROR_MALFORMED;
    } else if ((type & ~CONTROL_REPLY) == CONTROL_STATUS) {
        out->status.state = r.i32();
        out->status.owner_uid = r.u32();
        out->status.flags = r.u8();
    } else {
        out->result = r.i32();
        // Mirrors control_encode_reply: a body sent after a nonzero result is left unread, and
        // done() then refuses the message.
        if (type == (CONTROL_INFO | CONTROL_REPLY) && out->result == 0) get_info(r, &out->info);
        if (type == (CONTROL_DETAILS | CONTROL_REPLY) && out->result == 0) get_details(r, &out->details);
    }
    if (!r.done()) {
        *out = ControlReply{};
        return CONTROL_ERROR_MALFORMED;
    }
    return 0;
}

// Builds an error reply carrying the given code, for control_encode_reply.
ControlReply control_error_reply(int32_t code) {
    ControlReply reply;
    reply.type = CONTROL_ERROR;
    reply.result = code;
    return reply;
}
