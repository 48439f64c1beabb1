// The control protocol's codec: every request and reply comes back as it was sent, and the
// decoders take nothing that the length field, the type's fields and the bytes received do not
// agree on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "control/message.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The encoder writes into a buffer of the largest message size and reports a negative count when
// it refuses. That case becomes an empty vector, so the callers' `ASSERT_FALSE(wire.empty())` is
// what catches a refused encode.
Bytes encode(const ControlRequest& request) {
    Bytes out(CONTROL_MESSAGE_MAX);
    int n = control_encode_request(request, out.data(), static_cast<int>(out.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Same contract as the request overload: a negative count from the reply encoder leaves an empty
// vector.
Bytes encode(const ControlReply& reply) {
    Bytes out(CONTROL_MESSAGE_MAX);
    int n = control_encode_reply(reply, out.data(), static_cast<int>(out.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// `snprintf` with "%s" copies at most the field size minus one and always writes a closing zero.
// The later `EXPECT_STREQ` checks therefore compare terminated texts even when an input is too
// long.
ControlRequest connect_request(const char* serial, const char* account, const char* password, uint8_t flags) {
    ControlRequest r;
    r.type = CONTROL_CONNECT;
    r.flags = flags;
    std::snprintf(r.serial, sizeof r.serial, "%s", serial);
    std::snprintf(r.account, sizeof r.account, "%s", account);
    std::snprintf(r.password, sizeof r.password, "%s", password);
    return r;
}

// `{}` zeroes the whole record, including the bytes after each text's terminator. This matters
// because the reply round trip compares `info` with `memcmp`, so the decoder must leave those tail
// bytes zero too.
TunnelInfo sample_info() {
    TunnelInfo info{};
    info.mtu = 1400;
    std::strcpy(info.gateway_lan_ip, "192.168.20.1");
    std::strcpy(info.gateway_lan_mask, "255.255.255.0");
    std::strcpy(info.local_ip, "192.168.20.100");
    std::strcpy(info.local_mask, "255.255.255.255");  // 15 characters: the longest text
    info.seconds = 42;
    return info;
}

// The requests cover every type that has no texts. The connect cases cover multibyte UTF-8 and a
// '|' inside a text, texts of exactly `CONTROL_TEXT_MAX` characters, and empty texts.
TEST(ControlMessage, EveryRequestComesBackAsItWasSent) {
    const std::string longest(CONTROL_TEXT_MAX, 'x');
    const ControlRequest requests[] = {
        {CONTROL_START},
        {CONTROL_DISCONNECT},
        {CONTROL_STATE},
        {CONTROL_INFO},
        {CONTROL_DETAILS},
        {CONTROL_STOP},
        {CONTROL_STATUS},
        connect_request("GW-0001", "alice", "secret", 0),
        connect_request("网关一号", "帐号", "密码|with bar", CONTROL_FLAG_DEFAULT_ROUTE | CONTROL_FLAG_PERSISTENT),
        connect_request(longest.c_str(), longest.c_str(), longest.c_str(), CONTROL_FLAG_PERSISTENT),
        connect_request("", "", "", 0),  // the daemon refuses empty texts, the codec carries them
    };
    for (const ControlRequest& sent : requests) {
        // `int{}` makes a failure print the type as a number rather than as a character.
        SCOPED_TRACE(int{sent.type});
        Bytes wire = encode(sent);
        ASSERT_FALSE(wire.empty());
        // The length the framing reports must equal what the encoder wrote, header included. For
        // example, the STATE request below is 4 bytes long with a length field of 2.
        EXPECT_EQ(control_message_length(wire.data(), static_cast<int>(wire.size())), static_cast<int>(wire.size()));
        // Wire layout: bytes 0–1 hold the big-endian count of the bytes after the field, byte 2
        // the version, byte 3 the type, then the type's own fields.
        EXPECT_EQ(wire[2], CONTROL_VERSION);
        EXPECT_EQ(wire[3], sent.type);
        ControlRequest got;
        ASSERT_EQ(control_decode_request(wire.data(), static_cast<int>(wire.size()), &got), 0);
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(got.flags, sent.flags);
        EXPECT_STREQ(got.serial, sent.serial);
        EXPECT_STREQ(got.account, sent.account);
        EXPECT_STREQ(got.password, sent.password);
        // A request is never taken for a reply.
        ControlReply as_reply;
        // Request bytes fed to the reply decoder must be rejected as malformed, not read as some
        // reply.
        EXPECT_EQ(control_decode_reply(wire.data(), static_cast<int>(wire.size()), &as_reply), CONTROL_ERROR_MALFORMED);
    }
    // Without texts a request is just its header.
    EXPECT_EQ(encode(ControlRequest{CONTROL_STATE}), (Bytes{0, 2, CONTROL_VERSION, CONTROL_STATE}));
}

// The replies are an info with every text, an info whose result is a failure, details with extreme
// values in each field, a status, a state, a connect, and an error reply.
TEST(ControlMessage, EveryReplyComesBackAsItWasSent) {
    ControlReply info_reply;
    info_reply.type = CONTROL_INFO | CONTROL_REPLY;
    info_reply.info = sample_info();
    ControlReply info_failed;
    info_failed.type = CONTROL_INFO | CONTROL_REPLY;
    info_failed.result = -1;
    ControlReply details;
    details.type = CONTROL_DETAILS | CONTROL_REPLY;
    details.details.info = sample_info();
    details.details.path = 2;
    // Fills every byte but the last, which gives the longest peer address the field can hold.
    std::memset(details.details.peer_addr, 'a', sizeof details.details.peer_addr - 1);
    details.details.peer_port = 40001;
    details.details.nat_type = 3;
    // Negative values here and in `connected_seconds` check that signs survive the trip.
    details.details.peer_nat_type = -2;
    // 3,000,000,000 is above 2^31−1, so any signed 32-bit step on the way would change it.
    details.details.rtt_us = 3'000'000'000u;
    details.details.tx_rate = 1234.5f;
    details.details.rx_rate = 0.25f;
    details.details.tx_loss = 1.5f;
    details.details.rx_loss = 100.0f;
    // 2^40 and all ones check that all 64 bits are carried.
    details.details.frames_sent = 1ull << 40;
    details.details.bytes_sent = ~0ull;
    details.details.frames_received = 7;
    details.details.bytes_received = 9000;
    details.details.connected_at = 1'700'000'000;
    details.details.connected_seconds = -1;
    ControlReply status;
    status.type = CONTROL_STATUS | CONTROL_REPLY;
    status.status = {TUNNEL_CONNECTED, 1000, CONTROL_STATUS_STARTED | CONTROL_STATUS_DEFAULT_ROUTE};
    ControlReply state;
    state.type = CONTROL_STATE | CONTROL_REPLY;
    state.result = TUNNEL_NOT_STARTED;
    ControlReply connect;
    connect.type = CONTROL_CONNECT | CONTROL_REPLY;
    connect.result = CONTROL_OTHER_USER;

    for (const ControlReply& sent : {info_reply, info_failed, details, status, state, connect,
                                     control_error_reply(CONTROL_ERROR_REFUSED)}) {
        SCOPED_TRACE(int{sent.type});
        Bytes wire = encode(sent);
        ASSERT_FALSE(wire.empty());
        ControlReply got;
        ASSERT_EQ(control_decode_reply(wire.data(), static_cast<int>(wire.size()), &got), 0);
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(got.result, sent.result);
        // Whole-record `memcmp` works for `info` and `status` only because both sides have the
        // same zeroed tail bytes.
        EXPECT_EQ(std::memcmp(&got.info, &sent.info, sizeof got.info), 0);
        EXPECT_EQ(std::memcmp(&got.status, &sent.status, sizeof got.status), 0);
        // Field by field: the record has padding.
        const TunnelDetails &a = got.details, &b = sent.details;
        EXPECT_EQ(std::memcmp(&a.info, &b.info, sizeof a.info), 0);
        EXPECT_STREQ(a.peer_addr, b.peer_addr);
        EXPECT_EQ(a.path, b.path);
        EXPECT_EQ(a.peer_port, b.peer_port);
        EXPECT_EQ(a.nat_type, b.nat_type);
        EXPECT_EQ(a.peer_nat_type, b.peer_nat_type);
        EXPECT_EQ(a.rtt_us, b.rtt_us);
        EXPECT_EQ(a.tx_rate, b.tx_rate);
        EXPECT_EQ(a.rx_rate, b.rx_rate);
        EXPECT_EQ(a.tx_loss, b.tx_loss);
        EXPECT_EQ(a.rx_loss, b.rx_loss);
        EXPECT_EQ(a.frames_sent, b.frames_sent);
        EXPECT_EQ(a.bytes_sent, b.bytes_sent);
        EXPECT_EQ(a.frames_received, b.frames_received);
        EXPECT_EQ(a.bytes_received, b.bytes_received);
        EXPECT_EQ(a.connected_at, b.connected_at);
        EXPECT_EQ(a.connected_seconds, b.connected_seconds);
    }
    // A failed info carries its result only.
    EXPECT_EQ(encode(info_failed).size(), static_cast<size_t>(CONTROL_HEADER_SIZE + 4));
}

// Each case is a valid connect with exactly one flaw, or a short hand-built message. Every one
// must be refused with the expected code.
TEST(ControlMessage, DecodersRefuseWhatDoesNotMatch) {
    const Bytes connect = encode(connect_request("GW", "alice", "pw", CONTROL_FLAG_DEFAULT_ROUTE));
    ASSERT_FALSE(connect.empty());
    // `with` returns a copy with one byte replaced. `relength` rewrites the length field to fit
    // the copy's new size, so the length is not the flaw being tested.
    auto with = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    auto relength = [](Bytes b) {
        put_be16(b.data(), static_cast<uint16_t>(b.size() - 2));
        return b;
    };
    Bytes trailing = connect;
    trailing.push_back(0);
    // Offsets in this connect: 0–1 length, 2 version, 3 type, 4 flags, 5 the serial's length byte
    // (2 for "GW"), 6 the serial's first byte.
    Bytes zero_in_text = with(connect, 6, 0);          // first byte of the serial
    Bytes text_past_end = with(connect, 5, 60);         // serial length beyond the message
    // The length field says `CONTROL_MESSAGE_MAX` − 1, so the whole message is one byte over the
    // limit.
    Bytes big(CONTROL_MESSAGE_MAX + 1, 0);
    put_be16(big.data(), static_cast<uint16_t>(big.size() - 2));
    big[2] = CONTROL_VERSION;
    big[3] = CONTROL_START;

    const struct {
        const char* what;
        Bytes bytes;
        int expected;
    } cases[] = {
        {"nothing", {}, CONTROL_ERROR_MALFORMED},
        {"half a header", {0, 2, CONTROL_VERSION}, CONTROL_ERROR_MALFORMED},
        {"length field says more", with(connect, 1, static_cast<uint8_t>(connect[1] + 1)), CONTROL_ERROR_MALFORMED},
        {"length field says less", with(connect, 1, static_cast<uint8_t>(connect[1] - 1)), CONTROL_ERROR_MALFORMED},
        {"another version", with(connect, 2, 2), CONTROL_ERROR_VERSION},
        {"type 0", {0, 2, CONTROL_VERSION, 0}, CONTROL_ERROR_MALFORMED},
        {"type after the last", {0, 2, CONTROL_VERSION, CONTROL_STATUS + 1}, CONTROL_ERROR_MALFORMED},
        {"a reply's type", {0, 6, CONTROL_VERSION, CONTROL_STATE | CONTROL_REPLY, 0, 0, 0, 0}, CONTROL_ERROR_MALFORMED},
        {"a byte after a request without fields", {0, 3, CONTROL_VERSION, CONTROL_START, 0}, CONTROL_ERROR_MALFORMED},
        {"a byte after the last text", relength(trailing), CONTROL_ERROR_MALFORMED},
        {"an unknown flag", with(connect, 4, 0x80), CONTROL_ERROR_MALFORMED},
        {"a zero inside a text", zero_in_text, CONTROL_ERROR_MALFORMED},
        {"a text past the end", text_past_end, CONTROL_ERROR_MALFORMED},
        {"connect without its texts", {0, 3, CONTROL_VERSION, CONTROL_CONNECT, 0}, CONTROL_ERROR_MALFORMED},
        {"longer than a message may be", big, CONTROL_ERROR_MALFORMED},
    };
    for (const auto& c : cases) {
        ControlRequest got;
        // The type is preset to 0x55 so the check below can see whether a refused decode leaves
        // anything behind.
        got.type = 0x55;
        EXPECT_EQ(control_decode_request(c.bytes.data(), static_cast<int>(c.bytes.size()), &got), c.expected)
            << c.what;
        // After a refusal the type must be 0. A successful decode may leave anything.
        EXPECT_EQ(got.type, c.expected == 0 ? got.type : 0) << c.what << ": nothing of it is kept";
    }

    // Replies: texts must fit the record's fields, and a status is exactly its fields.
    ControlReply info_reply;
    info_reply.type = CONTROL_INFO | CONTROL_REPLY;
    info_reply.info = sample_info();
    Bytes info = encode(info_reply);
    Bytes long_text = info;
    // header, result, MTU, then the LAN address as a text: the mask's length byte follows it.
    const size_t mask_at = CONTROL_HEADER_SIZE + 4 + 4 + 1 + std::strlen(info_reply.info.gateway_lan_ip);
    long_text.insert(long_text.begin() + static_cast<long>(mask_at) + 1, {'1', '2', '3'});
    long_text[mask_at] = static_cast<uint8_t>(long_text[mask_at] + 3);  // 16 characters
    // The length field says 6, leaving 4 bytes after version and type: fewer than a status's
    // fields.
    Bytes short_status = {0, 6, CONTROL_VERSION, CONTROL_STATUS | CONTROL_REPLY, 0, 0, 0, 1};
    // `relength` leaves the over-long text as the only flaw in that message.
    for (const Bytes& bad : {relength(long_text), short_status}) {
        ControlReply got;
        EXPECT_EQ(control_decode_reply(bad.data(), static_cast<int>(bad.size()), &got), CONTROL_ERROR_MALFORMED);
    }
}

// The length function reads the 2-byte field only. It returns 0 when fewer than 2 bytes are at
// hand, −1 when the field is below 2 or the total would exceed `CONTROL_MESSAGE_MAX`, and
// otherwise the whole size.
TEST(ControlMessage, LengthFieldAloneTellsWhereAMessageEnds) {
    const uint8_t two[] = {0, 2};
    const uint8_t too_small[] = {0, 1};
    const uint8_t too_big[] = {0x02, 0x00};  // 512 after the field: 514 in all
    // 0x01FE = 510, plus the 2-byte field makes 512, the largest allowed.
    const uint8_t largest[] = {0x01, 0xFE};
    EXPECT_EQ(control_message_length(two, 1), 0);
    EXPECT_EQ(control_message_length(two, 2), CONTROL_HEADER_SIZE);
    EXPECT_EQ(control_message_length(too_small, 2), -1);
    EXPECT_EQ(control_message_length(too_big, 2), -1);
    EXPECT_EQ(control_message_length(largest, 2), CONTROL_MESSAGE_MAX);
}

// Each of these must be refused with −1: an unterminated text, an unknown flag (0x40), an unknown
// type (0x42), an output buffer too small, and a reply that has a request's type.
TEST(ControlMessage, EncodersRefuseWhatTheyCannotWrite) {
    uint8_t out[CONTROL_MESSAGE_MAX];
    ControlRequest unterminated = connect_request("", "a", "p", 0);
    std::memset(unterminated.serial, 'x', sizeof unterminated.serial);  // no closing zero: 128 bytes
    EXPECT_EQ(control_encode_request(unterminated, out, sizeof out), -1);
    EXPECT_EQ(control_encode_request(connect_request("GW", "a", "p", 0x40), out, sizeof out), -1);
    EXPECT_EQ(control_encode_request(ControlRequest{0x42}, out, sizeof out), -1);
    // This connect needs 4 + 1 + 3 + 6 + 3 = 17 bytes, more than the 8 given.
    EXPECT_EQ(control_encode_request(connect_request("GW", "alice", "pw", 0), out, 8), -1);
    ControlReply bad;
    bad.type = CONTROL_STATE;  // a request's type
    EXPECT_EQ(control_encode_reply(bad, out, sizeof out), -1);
}

}  // namespace
