// The gateway control protocol: login layout and cipher, login replies and refusals, route
// lists, and the checks that keep a hostile message inside its own bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/test_clock.h"
#include "p2p/wire.h"
#include "tests/tunnel/scripted_peer.h"
#include "tunnel/control.h"
#include "tunnel/host/fake/fake_host.h"
#include "tunnel/host/host_logic.h"

namespace {

// A fixed starting instant in microseconds for the manual clock; kNow is the same instant in whole
// seconds, the unit in which the refusal cases expect s->since.
constexpr int64_t kStartUs = 1'700'000'000LL * 1'000'000;
constexpr int64_t kNow = kStartUs / 1'000'000;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A tunnel message: header, then the payload enciphered with `key` (0: as is). The header's
// payload_length is the padded length unless `payload_length_field` says otherwise.
std::vector<uint8_t> message(uint16_t type, int key, std::vector<uint8_t> payload,
                             int payload_length_field = -1) {
    // Padding rounds up to whole 8-byte blocks, e.g. 13 plain bytes become 16 and 0 stay 0, and
    // the added bytes are zeros; ciphering is given the plain length over that padded buffer.
    int plain = static_cast<int>(payload.size());
    int padded = (plain + 7) / 8 * 8;
    payload.resize(static_cast<size_t>(padded), 0);
    if (key != 0) payload_encipher(payload.data(), plain, tunnel_key(key));
    std::vector<uint8_t> m(TUNNEL_HEADER_SIZE);
    // The header carries type, key index, plain length and payload length; the malformed cases
    // pass payload_length_field to make the last disagree with the bytes that follow.
    tunnel_header_write(TunnelHeader{type, static_cast<uint16_t>(key), static_cast<uint16_t>(plain),
                                     static_cast<uint16_t>(payload_length_field < 0
                                                               ? padded
                                                               : payload_length_field)},
                        m.data());
    // The payload follows the header directly, so the message is the header size plus the padded
    // length, 8 + 96 = 104 for a login reply.
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// An accepted-reply payload of TUN_LOGIN_REPLY_ACCEPTED bytes: the result as big-endian at 0, MTU
// 1400 at 4, then five 16-byte zero-terminated texts from offset 8 (local address and mask,
// gateway LAN address and mask, tunnel gateway) and a fixed word at 88; the refusal cases reuse it
// with another result.
std::vector<uint8_t> reply_payload(int32_t result) {
    std::vector<uint8_t> p(TUN_LOGIN_REPLY_ACCEPTED, 0);
    put_be32(p.data(), static_cast<uint32_t>(result));
    put_be32(p.data() + 4, 1400);
    const char* texts[5] = {"10.8.0.6", "255.255.255.0", "192.168.1.1", "255.255.255.0", "10.8.0.1"};
    for (int i = 0; i < 5; ++i) std::memcpy(p.data() + 8 + 16 * i, texts[i], std::strlen(texts[i]));
    put_be32(p.data() + 88, 0xdeadbeef);
    return p;
}

// Each test starts from a fresh service state whose adapter opened on a fake host, with session 7
// and login phase 1, the phase send_login leaves; the table-driven tests call SetUp again for
// every case so no case sees another's state.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        scripted().reset();
        // Installed before any code under test runs, so times it records come from the manual
        // clock; TearDown removes it because the clock dies with the fixture.
        time_source_install(&clock);
        s = std::make_unique<TunnelServiceState>();
        host = std::make_unique<FakeHost>();
        ASSERT_EQ(open_adapter(*s, *host), 0);
        s->session = 7;
        s->login_phase = 1;
    }
    void TearDown() override { time_source_install(nullptr); }

    // The length passed is the message's own size, so the extra byte lies outside what
    // handle_control may treat as the message.
    void control(std::vector<uint8_t> m) {
        // The supervisor reads into a buffer one byte longer than the message.
        std::vector<uint8_t> buffer(m);
        buffer.push_back(0);
        handle_control(*s, *host, scripted_peer(), buffer.data(), static_cast<int>(m.size()));
    }

    ManualClock clock{kStartUs};
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<TunnelServiceState> s;
};

// A login is an 8-byte header and 72 payload bytes: account in the first 32, password in the next
// 32, the host's 6-byte MAC at 64, zeros elsewhere, all under a key index from 1 to 17.
TEST_F(ControlTest, LoginIsEightyBytesWithAccountPasswordAndMacUnderAFreshKey) {
    struct Case {
        const char* account;
        const char* password;
        bool mac_fails;
    } cases[] = {
        {"demo", "secret", false},
        {"\xd5\xc5\xc8\xfd", "\xcd\xf8\xb9\xd8", false},            // GBK texts pass as they are
        {"abcdefghijklmnopqrstuvwxyz01234", "p", true},             // 31 characters; no MAC
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        std::strcpy(s->account, c.account);
        std::strcpy(s->password, c.password);
        host->mac_fails = c.mac_fails;
        // Indexed by key index directly, so slot 0 stays unused and 18 slots cover 1..17.
        bool keys_seen[18] = {};
        for (int round = 0; round < 60; ++round) {
            scripted().reset();
            // Reset each round so every send_login starts from phase 0 and its move to phase 1 is
            // seen anew.
            s->login_phase = 0;
            send_login(*s, scripted_peer());
            EXPECT_EQ(s->login_phase, 1);
            ASSERT_EQ(scripted().sent.size(), 1u);
            std::vector<uint8_t> m = scripted().sent[0];
            ASSERT_EQ(m.size(), 80u);
            TunnelHeader h = tunnel_header_read(m.data());
            EXPECT_EQ(h.type, 0x1010);
            ASSERT_GE(h.key_index, 1);
            ASSERT_LE(h.key_index, 17);
            keys_seen[h.key_index] = true;
            EXPECT_EQ(h.plain_length, 72);
            EXPECT_EQ(h.payload_length, 72);

            // The payload starts after the 8-byte header and is deciphered with the key the header
            // names.
            std::vector<uint8_t> payload(m.begin() + 8, m.end());
            payload_decipher(payload.data(), 72, tunnel_key(h.key_index));
            std::vector<uint8_t> expect(72, 0);
            std::memcpy(expect.data(), c.account, std::strlen(c.account));
            std::memcpy(expect.data() + 32, c.password, std::strlen(c.password));
            if (!c.mac_fails) std::memcpy(expect.data() + 64, host->mac, 6);
            ASSERT_EQ(payload, expect);
        }
        int distinct = 0;
        for (bool seen : keys_seen) distinct += seen;
        // 60 logins across 17 possible keys: a single distinct key means the key is not chosen
        // afresh.
        EXPECT_GT(distinct, 1) << "every login used the same key";
    }
}

// Texts go into 32-byte fields holding at most 31 bytes and a zero, cut before any two- or
// four-byte character that would not fit whole; e.g. 16 two-byte characters (32 bytes) keep 15,
// i.e. 30 bytes, and 27 ASCII bytes plus a four-byte character make exactly 31 and are kept.
TEST_F(ControlTest, LoginTextsAreCutAtACharacterBoundary) {
    const std::string sixteen_gbk = [] {  // 16 two-byte characters: 32 bytes
        std::string t;
        for (int i = 0; i < 16; ++i) t += "\xd5\xc5";
        return t;
    }();
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii fits", "demo", "demo"},
        {"40 ascii characters keep 31", std::string(40, 'a'), std::string(31, 'a')},
        {"two-byte characters", "\xd5\xc5\xc8\xfd", "\xd5\xc5\xc8\xfd"},
        {"no half character at the end", sixteen_gbk, sixteen_gbk.substr(0, 30)},
        {"four-byte character kept whole", std::string(27, 'x') + "\x81\x30\x81\x30" + "y",
         std::string(27, 'x') + "\x81\x30\x81\x30"},
        {"four-byte character that does not fit", std::string(29, 'x') + "\x81\x30\x81\x30",
         std::string(29, 'x')},
        {"lead byte at the very end", "ab\xd5", "ab\xd5"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[32];
        // Filled with 'z' so that the comparison with c.out fails unless copy_gateway_text writes
        // its terminating zero.
        std::memset(out, 'z', sizeof out);
        int n = copy_gateway_text(out, sizeof out, c.in.c_str());
        // The returned count is the bytes copied, without the terminating zero.
        EXPECT_EQ(n, static_cast<int>(c.out.size()));
        EXPECT_EQ(std::string(out), c.out);
    }
}

TEST_F(ControlTest, ReadyNoticeIsTheHeaderAlone) {
    s->host_configured = 1;
    send_ready(*s, scripted_peer());
    ASSERT_EQ(scripted().sent.size(), 1u);
    // Type 0x1013 big-endian, then key index, plain length and payload length all zero.
    EXPECT_EQ(scripted().sent[0], (std::vector<uint8_t>{0x10, 0x13, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s->login_phase, 2);
}

// A reply with result 1 stores the MTU and the five texts, sets state 1, configures the host and
// keeps session 7; keys 9, 0 (not enciphered) and 17 (the highest the login uses) must all be
// read.
TEST_F(ControlTest, AcceptedReplyConfiguresTheHostAndConnects) {
    struct Case {
        const char* name;
        int key;
    } cases[] = {{"enciphered", 9}, {"key index 0", 0}, {"last key", 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<uint8_t> m = message(TUN_LOGIN_REPLY, c.key, reply_payload(1));
        ASSERT_EQ(m.size(), 104u);
        control(m);
        EXPECT_EQ(s->state, 1);
        EXPECT_EQ(s->mtu, 1400);
        EXPECT_STREQ(s->local_ip, "10.8.0.6");
        EXPECT_STREQ(s->local_mask, "255.255.255.0");
        EXPECT_STREQ(s->gateway_lan_ip, "192.168.1.1");
        EXPECT_STREQ(s->gateway_lan_mask, "255.255.255.0");
        EXPECT_STREQ(s->tunnel_gateway, "10.8.0.1");
        EXPECT_EQ(s->host_configured, 1);
        EXPECT_EQ(host->address, "10.8.0.6");
        EXPECT_EQ(host->mtu, 1400);
        EXPECT_EQ(s->session.load(), 7);
        EXPECT_TRUE(scripted().closed.empty());
    }
}

// Each message below must be rejected before anything is stored: state and MTU stay 0, the host
// stays unconfigured, and session 7 is neither closed nor cleared.
TEST_F(ControlTest, MalformedRepliesChangeNothing) {
    struct Case {
        const char* name;
        std::vector<uint8_t> m;
    };
    // A result of 1 in only 8 payload bytes: an acceptance lacking the MTU and address texts.
    std::vector<uint8_t> short_accept(8, 0);
    put_be32(short_accept.data(), 1);
    std::vector<uint8_t> wrong_length = message(TUN_LOGIN_REPLY, 9, reply_payload(1), 88);
    std::vector<Case> cases = {
        {"payload length 88 in a 104-byte read", wrong_length},
        {"key index 18", [] {
             std::vector<uint8_t> m = message(TUN_LOGIN_REPLY, 0, reply_payload(1));
             // Offset 2 of the header is the key index; 18 is one past the highest key.
             put_be16(m.data() + 2, 18);
             return m;
         }()},
        {"acceptance without its configuration", message(TUN_LOGIN_REPLY, 3, short_accept)},
        {"header only", std::vector<uint8_t>(message(TUN_LOGIN_REPLY, 0, {}))},
        {"shorter than a header", std::vector<uint8_t>{0x10, 0x11, 0, 0}},
        {"login reply sent as a frame type", message(TUN_FRAME, 9, reply_payload(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        control(c.m);
        EXPECT_EQ(s->state, 0);
        EXPECT_EQ(s->mtu, 0);
        EXPECT_EQ(s->session.load(), 7);
        EXPECT_EQ(s->host_configured, 0);
        EXPECT_TRUE(scripted().closed.empty());
    }
}

// Result 0 gives state -10 and a retry 300 s on, -1 gives -11 and 30 s, -5 gives -9 and 300 s; in
// each the session is closed by its number 7 and cleared to 0.
TEST_F(ControlTest, RefusalsRecordTheCodeCloseTheSessionAndDelayTheRetry) {
    struct Case {
        int32_t result;
        int32_t state;
        int64_t since;
    } cases[] = {{0, -10, kNow + 300}, {-1, -11, kNow + 30}, {-5, -9, kNow + 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        SetUp();
        // Taken after SetUp because opening the adapter already calls the host; only calls made by
        // the refusal would differ.
        std::vector<std::string> host_calls_before = host->calls();
        control(message(TUN_LOGIN_REPLY, 4, reply_payload(c.result)));
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->since, c.since);
        EXPECT_EQ(s->session.load(), 0);
        EXPECT_EQ(scripted().closed, std::vector<int32_t>{7});
        EXPECT_EQ(host->calls(), host_calls_before) << "a refusal leaves the host alone";
    }
}

TEST_F(ControlTest, OddPayloadLengthNeverReachesPastTheMessage) {
    // 13 payload bytes under a key: the whole first block is deciphered, the partial one is not,
    // and nothing beyond the message is read or written (ASan watches the exact-size buffer).
    std::vector<uint8_t> plain = bytes("10.3.0.0|255.");
    std::vector<uint8_t> m(TUNNEL_HEADER_SIZE + 13);
    tunnel_header_write(TunnelHeader{TUN_ROUTES, 5, 13, 13}, m.data());
    std::memcpy(m.data() + 8, plain.data(), 13);
    // The 5 bytes after the first block stay plain in the message.
    payload_encipher(m.data() + 8, 8, tunnel_key(5));  // only the whole block was enciphered
    auto exact = std::make_unique<uint8_t[]>(m.size());
    std::memcpy(exact.get(), m.data(), m.size());
    TunnelHeader h;
    ASSERT_TRUE(tunnel_message_open(exact.get(), static_cast<int>(m.size()), &h));
    // All 13 bytes read back plain: the first block deciphered in place, the last 5 left as they
    // were.
    EXPECT_EQ(std::memcmp(exact.get() + 8, plain.data(), 13), 0);
}

// A route list is lines of destination|mask; route_count is preset to 99 so each case shows the
// count is replaced, not added to.
TEST_F(ControlTest, RouteListsStoreMatchingLinesUpTo512) {
    auto lines = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            // Line i names 10.(i / 256).(i % 256).0, so the 512th line, i = 511, is 10.1.255.0.
            text += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0|255.255.255.0\n";
        }
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        int count;
        const char* last_dest;
        const char* last_mask;
    } cases[] = {
        {"one valid line of two", "10.1.0.0|255.255.0.0\nrouting table", 1, "10.1.0.0", "255.255.0.0"},
        {"600 lines", lines(600), 512, "10.1.255.0", "255.255.255.0"},
        {"no trailing line feed", "10.7.0.0|255.255.0.0", 1, "10.7.0.0", "255.255.0.0"},
        {"malformed lines skipped",
         "|255.0.0.0\n10.0.0.0 255.0.0.0\n10.0.0.0|\n 10.0.0.0|255.0.0.0\n"
         "1234567890.1234567|255.0.0.0\n\n10.9.0.0|255.255.0.0\r\n172.16.0.0|255.240.0.0 # lab\n",
         2, "172.16.0.0", "255.240.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        s->route_count = 99;
        control(message(TUN_ROUTES, 11, bytes(c.text)));
        ASSERT_EQ(s->route_count, c.count);
        EXPECT_STREQ(s->routes[c.count - 1].dest, c.last_dest);
        EXPECT_STREQ(s->routes[c.count - 1].mask, c.last_mask);
    }
    EXPECT_STREQ(s->routes[0].dest, "10.9.0.0");
}

TEST_F(ControlTest, RouteTextEndsAtPlainLengthWhateverThePaddingHolds) {
    // 20 bytes of text padded to 24 with digits: the mask must not grow by the padding.
    std::string text = "10.2.0.0|255.255.0.0";
    std::vector<uint8_t> payload = bytes(text + "9999");
    std::vector<uint8_t> m(TUNNEL_HEADER_SIZE);
    // Plain length 20 and payload length 24: the four padding digits are enciphered with the text,
    // so only the plain length can end it.
    tunnel_header_write(TunnelHeader{TUN_ROUTES, 2, 20, 24}, m.data());
    payload_encipher(payload.data(), 24, tunnel_key(2));
    m.insert(m.end(), payload.begin(), payload.end());
    control(m);
    ASSERT_EQ(s->route_count, 1);
    EXPECT_STREQ(s->routes[0].mask, "255.255.0.0");

    // plain_length 0 does nothing; plain_length beyond the payload is dropped
    s->route_count = 5;
    // An empty route list leaves the stored routes as they were rather than clearing them.
    control(message(TUN_ROUTES, 0, {}, 0));
    EXPECT_EQ(s->route_count, 5);
    std::vector<uint8_t> overlong = message(TUN_ROUTES, 0, bytes("10.4.0.0|255.255.0.0"));
    // Offset 4 holds plain_length; 200 is far beyond the 24 payload bytes that follow.
    put_be16(overlong.data() + 4, 200);
    control(overlong);
    EXPECT_EQ(s->route_count, 5);
}

}  // namespace
