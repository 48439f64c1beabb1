// The checked readers of numbers, ports, addresses and endpoints in text payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "p2p/scan.h"
#include "p2p/session/connect.h"

namespace {

// Each case checks three things: whether the read succeeds, the value stored, and the text left
// after the number. "2147483648" is one past INT32_MAX, and it fails rather than wrapping.
TEST(Scan, NumbersAreReadAsScanfReadsThemButNeverOverflow) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
        const char* rest;
    } cases[] = {
        {"42|x", true, 42, "|x"},          {" -7", true, -7, ""},
        {"+3", true, 3, ""},                {"2147483647", true, INT32_MAX, ""},
        {"-2147483648", true, INT32_MIN, ""}, {"2147483648", false, 0, nullptr},
        {"99999999999999999999999", false, 0, nullptr}, {"", false, 0, nullptr},
        {"-", false, 0, nullptr},           {"x1", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The value 12345 is a sentinel. Seeing it afterwards shows that a failed read left the
        // target unwritten.
        int32_t v = 12345;
        const char* end = scan_int(c.text, &v);
        EXPECT_EQ(c.ok, end != nullptr);
        EXPECT_EQ(c.ok ? c.value : 12345, v);
        if (c.ok) {
            // On success the returned pointer sits just past the digits. For example, "42|x"
            // leaves "|x".
            EXPECT_STREQ(c.rest, end);
        }
    }
    // A null text, even with a null target, gives null rather than a read.
    EXPECT_EQ(nullptr, scan_int(nullptr, nullptr));

    int32_t v[3] = {-1, -1, -1};
    // The numbers are separated by '|' and read up to the given count. "1|45|x" stops at the x
    // after two numbers, so v[2] keeps its -1.
    EXPECT_EQ(2, scan_ints("1|45|x", v, 3));
    EXPECT_EQ(1, v[0]);
    EXPECT_EQ(45, v[1]);
    EXPECT_EQ(-1, v[2]);
    // A leading '|' means there is no first number, so the count is 0.
    EXPECT_EQ(0, scan_ints("|1", v, 2));

    uint32_t u = 0;
    ASSERT_NE(nullptr, scan_u32("4294967295", &u));
    EXPECT_EQ(4294967295u, u);
    // Like scanf's %u, "-1" wraps to 4294967295. A value one past that overflows and fails
    // instead.
    ASSERT_NE(nullptr, scan_u32("-1", &u));
    EXPECT_EQ(4294967295u, u);
    EXPECT_EQ(nullptr, scan_u32("4294967296", &u));
}

// "%hd": peers print a port above 32767 as a negative number; it is the same port.
TEST(Scan, PortsAsSignedOrUnsignedSixteenBitNumbers) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"40000", true, 40000}, {"-25536", true, 40000}, {"-1", true, 65535},
        {"65535", true, 65535}, {"-32768", true, 32768}, {"0", true, 0},
        {"65536", false, 0},    {"-32769", false, 0},    {"x", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The port 7 is the sentinel for a port left alone on failure. Accepted text runs from
        // -32768 to 65535, and negatives add 65536: -25536 + 65536 = 40000.
        uint16_t port = 7;
        EXPECT_EQ(c.ok, scan_port(c.text, &port) != nullptr);
        EXPECT_EQ(c.ok ? c.port : 7, port);
    }
}

TEST(Scan, OnlyExactDottedAddressesAreAddresses) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.2.3.4", true},          {"255.255.255.255", true}, {"10.0.0.0", true},
        {"0.1.2.3", false},         {"1.2.3", false},          {"1.2.3.256", false},
        {"1.2.3.4.evil.co", false}, {"1.2.3.4:80", false},     {" 1.2.3.4", false},
        {"1.2.3.4 ", false},        {"+1.2.3.4", false},       {"01.2.3.4", false},
        {"1.2.3.0004", false},      {"a.b.c.d", false},        {"", false},
        {"localhost", false},
    };
    // With a null output only validity is checked. Any leading zero, sign, space or trailing text
    // rejects the address.
    for (const Case& c : cases) EXPECT_EQ(c.ok, scan_dotted_ipv4(c.text, nullptr)) << c.text;
    uint32_t address = 0;
    ASSERT_TRUE(scan_dotted_ipv4("192.0.2.7", &address));
    const uint8_t expected[4] = {192, 0, 2, 7};
    // The four bytes in memory read 192, 0, 2, 7 in that order.
    EXPECT_EQ(0, memcmp(&address, expected, 4));  // network byte order
    EXPECT_FALSE(scan_dotted_ipv4(nullptr, &address));
}

TEST(Scan, EndpointEntries) {
    struct Case {
        const char* entry;
        bool ok;
        const char* address;
        int port;
    } cases[] = {
        {"192.0.2.7:8888", true, "192.0.2.7", 8888},   {"203.0.113.5:-25536", true, "203.0.113.5", 40000},
        {"1.2.3.4:80,5.6.7.8:9", true, "1.2.3.4", 80}, {"1.2.3.4:70000", false, "", 0},
        {"2001:db8::1-4000", false, "", 0},             {"host:80", false, "", 0},
        {"1.2.3.4", false, "", 0},                      {":80", false, "", 0},
        {"1.2.3.4:x", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        char address[100] = "";
        uint16_t port = 0;
        // Only the first comma-separated entry is read. The address must be dotted IPv4 and the
        // port must fit 16 bits.
        EXPECT_EQ(c.ok, scan_endpoint(c.entry, address, sizeof address, &port));
        if (c.ok) {
            EXPECT_STREQ(c.address, address);
            EXPECT_EQ(c.port, port);
        }
    }
    char tiny[4];
    uint16_t port;
    EXPECT_FALSE(scan_endpoint("192.0.2.7:1", tiny, sizeof tiny, &port));

    // A piece read as a number: its leading integer, or 0.
    EXPECT_EQ(-12, piece_number("-12abc"));
    EXPECT_EQ(0, piece_number(""));
    EXPECT_EQ(0, piece_number("x1"));
    // A number too large for the result also gives 0.
    EXPECT_EQ(0, piece_number("99999999999999999999"));
}

}  // namespace
