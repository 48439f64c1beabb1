/*
 * Checks the payload cipher, which works on 8-byte blocks keyed by the first 16 header bytes, then
 * packet_open's acceptance and rejection of received datagrams, then packet_send's output read
 * back through a loopback socket pair. make_datagram enciphers a payload under kExampleHeader the
 * same way a sender does, and the PacketOpen tests feed the result to packet_open. The PacketSend
 * fixture installs a ManualClock set to the reference header's time stamp, so a sent header can be
 * compared byte for byte. Its seq counter carries over between sends within one test.
 */
#include <gtest/gtest.h>

#include "platform/socket.h"
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "p2p/net.h"
#include "base/test_clock.h"
#include "p2p/wire.h"

namespace {

// Header of the reference datagram: type 0x1002, 1600000000 s, 123456 us, sequence 1, "abc".
const uint8_t kExampleHeader[16] = {0x56, 0x01, 0x10, 0x02, 0x5F, 0x5E, 0x10, 0x00,
                                    0x00, 0x01, 0xE2, 0x40, 0x00, 0x00, 0x00, 0x01};
// The expected bytes of "abc" padded with zeros to one block and enciphered under kExampleHeader;
// both the cipher test and the PacketSend reference test compare against them.
const uint8_t kExampleCipher[8] = {0xDB, 0x3F, 0x8D, 0x70, 0x82, 0xC6, 0xDF, 0x5F};

TEST(Cipher, ReferenceBlockReproducesAndDeciphersBack) {
    uint8_t block[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    block_encipher(block, kExampleHeader);
    EXPECT_EQ(0, std::memcmp(block, kExampleCipher, 8));
    block_decipher(block, kExampleHeader);
    const uint8_t plain[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(block, plain, 8));
}

TEST(Cipher, RandomBlocksAndKeysRoundTrip) {
    std::mt19937 rng(7);
    for (int i = 0; i < 1000; ++i) {
        uint8_t key[16], block[8], copy[8];
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        std::memcpy(copy, block, 8);
        block_encipher(block, key);
        EXPECT_NE(0, std::memcmp(block, copy, 8));
        block_decipher(block, key);
        ASSERT_EQ(0, std::memcmp(block, copy, 8));
    }
}

// Bytes 16..19 hold the length field (here 8) and two zero bytes. Flipping any of them must leave
// the ciphertext unchanged, while flipping any of bytes 0..15 must change it.
TEST(Cipher, KeyIsHeaderBytesZeroToFifteen) {
    uint8_t header[20];
    std::memcpy(header, kExampleHeader, 16);
    put_be32(header + 16, 0x00080000);
    for (int i = 0; i < 20; ++i) {
        uint8_t changed[20];
        std::memcpy(changed, header, 20);
        changed[i] ^= 0x01;
        uint8_t a[8] = {'a', 'b', 'c'}, b[8] = {'a', 'b', 'c'};
        // A length of 4 covers "abc" and its NUL, which is one block after rounding up.
        payload_encipher(a, 4, header);
        payload_encipher(b, 4, changed);
        if (i < 16)
            EXPECT_NE(0, std::memcmp(a, b, 8)) << "byte " << i;
        else
            EXPECT_EQ(0, std::memcmp(a, b, 8)) << "byte " << i;
    }
}

TEST(Cipher, PayloadRoundsUpAndDecipherKeepsPartialTail) {
    uint8_t buf[24];
    for (int i = 0; i < 24; ++i) buf[i] = static_cast<uint8_t>(i);
    // 9 bytes round up to two whole blocks, giving 16; a length of 0 enciphers nothing and returns
    // 0.
    EXPECT_EQ(16, payload_encipher(buf, 9, kExampleHeader));
    EXPECT_EQ(0, payload_encipher(buf, 0, kExampleHeader));
    // Blocks are independent: block 1 enciphered alone gives the same bytes.
    uint8_t second[8];
    for (int i = 0; i < 8; ++i) second[i] = static_cast<uint8_t>(8 + i);
    block_encipher(second, kExampleHeader);
    // buf+8 started as bytes 8..15, so this match shows no state is chained from block 0 into
    // block 1.
    EXPECT_EQ(0, std::memcmp(buf + 8, second, 8));
    // A length that ends inside a block leaves that block alone.
    uint8_t tail[8];
    std::memcpy(tail, buf + 8, 8);
    // Length 13 covers block 0 completely but ends inside block 1, so only block 0 comes back as
    // plain bytes and block 1 stays enciphered.
    payload_decipher(buf, 13, kExampleHeader);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(i, buf[i]);
    EXPECT_EQ(0, std::memcmp(buf + 8, tail, 8));
}

// Builds a datagram exactly as it arrives: header plus enciphered payload.
std::vector<uint8_t> make_datagram(const std::string& text, bool with_payload = true) {
    std::vector<uint8_t> d(20);
    std::memcpy(d.data(), kExampleHeader, 16);
    int n = 0;
    if (with_payload) {
        d.resize(20 + ((text.size() + 8) & ~size_t{7}), 0);
        std::memcpy(d.data() + 20, text.data(), text.size());
        // The key is the datagram's own first 16 bytes, copied from kExampleHeader; the returned
        // length goes into the big-endian field at offset 16.
        n = payload_encipher(d.data() + 20, static_cast<int>(text.size() + 1), d.data());
    }
    put_be16(d.data() + 16, static_cast<uint16_t>(n));
    return d;
}

TEST(PacketOpen, AcceptsWellFormedDatagrams) {
    auto d = make_datagram("1|2.3.4.5:80");
    ReceivedPacket p{};
    ASSERT_TRUE(packet_open(d.data(), static_cast<int>(d.size()), static_cast<int>(d.size()), &p));
    EXPECT_EQ(MSG_SERVER_LIST_REQUEST, p.header.type);
    EXPECT_EQ(1600000000u, p.header.seconds);
    EXPECT_EQ(123456u, p.header.microseconds);
    EXPECT_STREQ("1|2.3.4.5:80", p.text);
    EXPECT_EQ(12, p.text_length);
    // raw_header points into the caller's buffer rather than at a copy.
    EXPECT_EQ(d.data(), p.raw_header);

    auto empty = make_datagram("", false);
    ASSERT_TRUE(packet_open(empty.data(), 20, 20, &p));
    EXPECT_STREQ("", p.text);
    EXPECT_EQ(0, p.text_length);

    auto v2 = make_datagram("x");
    v2[1] = 2;  // version is ignored, but it is part of the key: encipher with it
    // The payload is rebuilt as 'x', a NUL and six zero bytes, then enciphered under the changed
    // header; 2 bytes round up to one block.
    std::memset(v2.data() + 20, 0, 8);
    v2[20] = 'x';
    payload_encipher(v2.data() + 20, 2, v2.data());
    ASSERT_TRUE(packet_open(v2.data(), 28, 28, &p));
    EXPECT_STREQ("x", p.text);
}

TEST(PacketOpen, DropsMalformedDatagrams) {
    auto good = make_datagram("hello");  // 20 + 8
    struct Case {
        const char* what;
        int size;
        int capacity;
        void (*mutate)(std::vector<uint8_t>&);
    } cases[] = {
        {"one byte short", 27, 28, nullptr},
        {"one byte long", 29, 29, nullptr},
        {"header only cut", 19, 28, nullptr},
        {"wrong magic", 28, 28, [](std::vector<uint8_t>& d) { d[0] = 'P'; }},
        {"length not multiple of 8", 25, 28, [](std::vector<uint8_t>& d) { put_be16(d.data() + 16, 5); }},
        {"length beyond datagram", 28, 28, [](std::vector<uint8_t>& d) { put_be16(d.data() + 16, 0xFFF8); }},
        {"capacity below size", 28, 27, nullptr},
    };
    for (const auto& c : cases) {
        auto d = good;
        // Padding to 40 lets sizes above 28, as in the "one byte long" case, stay inside the
        // vector; the length field still says 8, so the datagram size must equal exactly 20 plus
        // that length.
        d.resize(40, 0);
        if (c.mutate) c.mutate(d);
        auto before = d;
        ReceivedPacket p{};
        EXPECT_FALSE(packet_open(d.data(), c.size, c.capacity, &p)) << c.what;
        EXPECT_EQ(before, d) << c.what << ": a dropped datagram is left untouched";
    }
    ReceivedPacket p{};
    EXPECT_FALSE(packet_open(nullptr, 28, 28, &p));
    EXPECT_FALSE(packet_open(good.data(), 28, 28, nullptr));
}

TEST(PacketOpen, TextWithoutNulStaysInsidePayload) {
    std::vector<uint8_t> d(28);
    std::memcpy(d.data(), kExampleHeader, 16);
    put_be16(d.data() + 16, 8);
    std::memcpy(d.data() + 20, "ABCDEFGH", 8);
    payload_encipher(d.data() + 20, 8, d.data());
    ReceivedPacket p{};
    ASSERT_TRUE(packet_open(d.data(), 28, 28, &p));
    // With no NUL among the 8 payload bytes, the text is cut to 7 characters so that its
    // terminator still falls inside the payload.
    EXPECT_STREQ("ABCDEFG", p.text);
    EXPECT_EQ(7, p.text_length);
}

// Sends through a loopback pair and returns what arrived.
class PacketSend : public ::testing::Test {
protected:
    void SetUp() override {
        rx = udp_open(0, "127.0.0.1");
        tx = udp_open(0, "127.0.0.1");
        ASSERT_GT(rx, 0);
        ASSERT_GT(tx, 0);
        socklen_t len = sizeof to;
        // rx is bound to an ephemeral loopback port; getsockname copies that port into `to`, which
        // every send targets.
        ASSERT_EQ(0, getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len));
        time_source_install(&clock);
    }
    void TearDown() override {
        // The clock is removed first so that later tests stamp datagrams with the real time.
        time_source_install(nullptr);
        udp_close(&rx);
        udp_close(&tx);
    }
    std::vector<uint8_t> send_and_receive(uint16_t type, const char* text) {
        int sent = packet_send(seq, tx, reinterpret_cast<sockaddr*>(&to), sizeof to, type, text);
        std::vector<uint8_t> buf(2000);
        int32_t socks[1] = {rx};
        bool ready[1];
        // After a 2 s wait with nothing arriving, an empty vector comes back, and the callers'
        // size assertions then fail.
        if (udp_wait_readable(socks, 1, 2000, ready) != 1) return {};
        int n = udp_recvfrom(rx, buf.data(), static_cast<int>(buf.size()), nullptr, nullptr);
        EXPECT_EQ(sent, n);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    // 1600000000 s and 123456 us match kExampleHeader's stamp. seq starts at 0, so the first
    // datagram carries sequence 1.
    ManualClock clock{1600000000LL * 1000000 + 123456};
    PacketSequence seq{0};
    int32_t rx = 0, tx = 0;
    sockaddr_in to{};
};

TEST_F(PacketSend, ReproducesReferenceDatagram) {
    auto d = send_and_receive(MSG_SERVER_LIST_REQUEST, "abc");
    // 20 header bytes plus "abc" and its NUL rounded up to one 8-byte block.
    ASSERT_EQ(28u, d.size());
    EXPECT_EQ(0, std::memcmp(d.data(), kExampleHeader, 16));
    EXPECT_EQ(8, get_be16(d.data() + 16));
    EXPECT_EQ(0, get_be16(d.data() + 18));
    EXPECT_EQ(0, std::memcmp(d.data() + 20, kExampleCipher, 8));
}

TEST_F(PacketSend, PayloadSizesAndSequence) {
    const std::string long_text(1600, 'x');
    struct Case {
        const char* text;
        size_t payload;
    } cases[] = {
        {nullptr, 0}, {"", 8}, {"1234567", 8}, {"12345678", 16},
        {long_text.c_str() + 1600 - 1479, 1480}, {long_text.c_str(), 1480},
    };
    uint32_t expected_seq = 0;
    for (const auto& c : cases) {
        auto d = send_and_receive(MSG_KEEPALIVE, c.text);
        ASSERT_EQ(20 + c.payload, d.size()) << (c.text ? std::strlen(c.text) : 0);
        // The sequence number sits in bytes 12..15 and goes up by one with each send.
        EXPECT_EQ(++expected_seq, get_be32(d.data() + 12));
        EXPECT_EQ(MSG_KEEPALIVE, get_be16(d.data() + 2));
        ReceivedPacket p{};
        ASSERT_TRUE(packet_open(d.data(), static_cast<int>(d.size()), static_cast<int>(d.size()), &p));
        std::string want = c.text ? std::string(c.text).substr(0, 1479) : "";
        EXPECT_EQ(want, p.text);
    }
}

TEST_F(PacketSend, UnresolvableHostSendsNothing) {
    // A host that cannot be resolved returns -1 without taking a sequence number. The following
    // loopback send is 20 bytes, a header with no payload, and takes number 1.
    EXPECT_EQ(-1, packet_send_ipv4(seq, tx, "no-such-host.invalid", 80, MSG_PROBE, nullptr));
    EXPECT_EQ(0u, seq.load());
    uint16_t port = ntohs(to.sin_port);
    EXPECT_EQ(20, packet_send_ipv4(seq, tx, "127.0.0.1", port, MSG_PROBE, nullptr));
    EXPECT_EQ(1u, seq.load());
}

}  // namespace
