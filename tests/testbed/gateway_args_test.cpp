// The lab gateway's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testbed/gateway/gateway.h"

namespace {

// Prepends a program name because gateway_parse_args takes a conventional argc/argv whose first
// entry is not an option. The vector is taken by value, so the strings stay alive and writable
// through data() for as long as argv points into them.
bool parse(std::vector<std::string> args, GatewayOptions* out, std::string* error) {
    args.insert(args.begin(), "tarnwick-gateway");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return gateway_parse_args(static_cast<int>(argv.size()), argv.data(), out, error);
}

TEST(GatewayArgs, Accepted) {
    GatewayOptions o;
    std::string error;
    ASSERT_TRUE(parse({"--server", "10.1.2.3:9000", "--serial", "GW-7", "--full", "--no-answer",
                       "--verbose", "--time-scale", "10", "--signed-ports", "--session-ports",
                       "40000-60000", "--inject", "/run/lab/inject.sock"},
                      &o, &error))
        << error;
    EXPECT_TRUE(o.signed_ports);
    EXPECT_EQ(40000, o.session_port_low);
    EXPECT_EQ(60000, o.session_port_high);
    EXPECT_EQ("/run/lab/inject.sock", o.inject_path);
    EXPECT_EQ("10.1.2.3", o.server_host);
    EXPECT_EQ(9000, o.server_port);
    EXPECT_EQ("GW-7", o.serial);
    EXPECT_TRUE(o.full);
    EXPECT_TRUE(o.no_answer);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(10.0, o.time_scale);

    GatewayOptions d;
    // Only the serial and a host without a port are given. The port falls back to 8888, and every
    // option not given keeps the default checked below.
    ASSERT_TRUE(parse({"--serial", "S", "--server", "rendezvous.lab"}, &d, &error)) << error;
    EXPECT_EQ("rendezvous.lab", d.server_host);
    EXPECT_EQ(8888, d.server_port);
    EXPECT_FALSE(d.full);
    EXPECT_EQ(1.0, d.time_scale);
    EXPECT_FALSE(d.signed_ports);
    EXPECT_EQ(0, d.session_port_low);
    EXPECT_EQ("", d.inject_path);

    // The serial is kept in the code page clients send it in.
    GatewayOptions c;
    // The argument arrives as UTF-8. The expected value is the same text in the clients' code
    // page, compared byte for byte.
    ASSERT_TRUE(parse({"--serial", "网关"}, &c, &error)) << error;
    EXPECT_EQ("\xcd\xf8\xb9\xd8", c.serial);
}

TEST(GatewayArgs, Refused) {
    // Each list here must fail. The cases are: no serial at all; an option without its value; a
    // '|' in the serial, either literal or as a byte inside a multibyte character; over-long
    // values; port 0 or above 65535; an empty host; an unknown option; a bad time scale; and bad
    // session port ranges.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--server", "127.0.0.1:8888"},
        {"--serial"},
        {"--serial", "A|B"},
        {"--serial", "亅"},  // 0x81 '|' in the code page
        {"--serial", std::string(100, 's')},
        {"--serial", "S", "--server", "host:0"},
        {"--serial", "S", "--server", "host:70000"},
        {"--serial", "S", "--server", ":8888"},
        {"--serial", "S", "--bogus"},
        {"--serial", "S", "--time-scale", "0"},
        {"--serial", "S", "--time-scale", "fast"},
        {"--serial", "S", "--time-scale"},
        {"--serial", "S", "--session-ports", "60000-40000"},
        {"--serial", "S", "--session-ports", "100-200"},
        {"--serial", "S", "--session-ports", "40000"},
        {"--serial", "S", "--session-ports", "40000-70000"},
        {"--serial", "S", "--inject", ""},
        {"--serial", "S", "--inject", std::string(120, 'p')},
    };
    for (const auto& args : bad) {
        GatewayOptions o;
        std::string error;
        // Every refusal must also leave a message in error. The last argument names the failing
        // case, and the empty list is guarded because back() on an empty vector is undefined.
        EXPECT_FALSE(parse(args, &o, &error)) << (args.empty() ? "" : args.back());
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
