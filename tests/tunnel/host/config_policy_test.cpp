// What a gateway may set on the host: the login reply's configuration, pushed routes, the MTU.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "login_config.h"
#include "tunnel/host/config_policy.h"

namespace {

constexpr uint32_t kTap = 7;

// The host: its LAN address and loopback, and the adapter's address of an earlier session.
const std::vector<HostAddress> kOwn = {{"192.168.0.50", 2}, {"127.0.0.1", 1}, {"10.8.0.2", kTap}};

// Each case gets a fresh state. The adapter index is set before apply_login_config, which supplies
// the usual configuration that the cases then change.
std::unique_ptr<TunnelServiceState> config() {
    auto s = std::make_unique<TunnelServiceState>();
    s->adapter_index = kTap;
    apply_login_config(*s);  // server 203.0.113.5, gateway endpoint 198.51.100.7
    return s;
}

TEST(ConfigPolicy, TheUsualConfigurationsPass) {
    struct Case {
        const char* ip;
        const char* mask;
        const char* lan_ip;
        const char* lan_mask;
        const char* gateway;
    } cases[] = {
        {"10.8.0.2", "255.255.255.0", "192.168.1.1", "255.255.255.0", "10.8.0.1"},
        {"10.8.0.2", "255.255.255.255", "192.168.1.1", "255.255.255.0", "10.8.0.1"},  // /32
        {"10.8.0.2", "255.255.255.254", "192.168.1.1", "255.255.255.0", "10.8.0.3"},  // /31
        {"192.168.20.200", "255.255.255.0", "192.168.20.1", "255.255.255.0", "192.168.20.1"},
        {"10.8.0.2", "255.255.255.0", "192.168.0.1", "255.255.255.0", "10.8.0.1"},  // LAN like the host's
        {"10.8.0.2", "255.255.255.0", "192.168.1.1", "0.0.0.0", "10.8.0.1"},        // no LAN
        {"10.8.0.2", "255.255.255.0", "255.255.255.255", "255.255.255.255", "10.8.0.1"},  // no LAN
        {"100.64.3.7", "255.192.0.0", "192.168.1.1", "255.255.255.0", "100.64.0.1"},
    };
    // Every case overwrites all five fields, so nothing carries over from the login configuration
    // except the server and gateway endpoint.
    for (const Case& c : cases) {
        auto s = config();
        copy_text(s->local_ip, c.ip);
        copy_text(s->local_mask, c.mask);
        copy_text(s->gateway_lan_ip, c.lan_ip);
        copy_text(s->gateway_lan_mask, c.lan_mask);
        copy_text(s->tunnel_gateway, c.gateway);
        PolicyResult r = policy_check_config(*s, kOwn);
        // On failure the message names the address and LAN, the refused field, and the reason
        // text.
        EXPECT_EQ(r.verdict, POLICY_OK) << c.ip << "/" << c.mask << " LAN " << c.lan_ip << "/" << c.lan_mask << ": "
                                        << r.field << " " << policy_reason(r.verdict);
    }
}

TEST(ConfigPolicy, ImplausibleOrCapturingConfigurationsAreRefusedWithTheFieldAndReason) {
    struct Case {
        const char* field;  // what is changed from the usual configuration
        const char* value;
        PolicyVerdict verdict;
        const char* refused_field;
    } cases[] = {
        {"ip", "", POLICY_NOT_AN_ADDRESS, "tunnel address"},
        {"ip", "10.8.0", POLICY_NOT_AN_ADDRESS, "tunnel address"},
        {"ip", "127.0.0.5", POLICY_SPECIAL_ADDRESS, "tunnel address"},
        {"ip", "0.0.0.0", POLICY_SPECIAL_ADDRESS, "tunnel address"},
        {"ip", "224.1.1.1", POLICY_SPECIAL_ADDRESS, "tunnel address"},
        {"ip", "169.254.3.3", POLICY_SPECIAL_ADDRESS, "tunnel address"},
        {"ip", "255.255.255.255", POLICY_SPECIAL_ADDRESS, "tunnel address"},
        {"ip", "10.8.0.0", POLICY_SUBNET_EDGE, "tunnel address"},
        {"ip", "10.8.0.255", POLICY_SUBNET_EDGE, "tunnel address"},
        {"ip", "192.168.0.50", POLICY_HOST_ADDRESS, "tunnel address"},
        {"ip", "203.0.113.9", POLICY_COVERS_ENGINE_PEER, "tunnel subnet"},  // its /24 holds the server
        {"mask", "0.0.0.0", POLICY_BAD_MASK, "tunnel mask"},
        {"mask", "255.0.255.0", POLICY_BAD_MASK, "tunnel mask"},
        {"mask", "128.0.0.0", POLICY_COVERS_SPECIAL, "tunnel subnet"},
        {"lan_ip", "127.0.0.1", POLICY_SPECIAL_ADDRESS, "LAN address"},
        {"lan_ip", "192.168.0.50", POLICY_HOST_ADDRESS, "LAN address"},
        {"lan_ip", "198.51.100.1", POLICY_COVERS_ENGINE_PEER, "LAN"},  // the gateway's endpoint
        {"lan_mask", "128.0.0.0", POLICY_COVERS_SPECIAL, "LAN"},
        {"lan_mask", "255.0.255.0", POLICY_BAD_MASK, "LAN mask"},
        {"lan_mask", "x", POLICY_NOT_AN_ADDRESS, "LAN mask"},
        {"gateway", "10.8.0.2", POLICY_SAME_AS_TUNNEL, "tunnel gateway"},
        {"gateway", "192.168.0.50", POLICY_HOST_ADDRESS, "tunnel gateway"},
        {"gateway", "224.0.0.1", POLICY_SPECIAL_ADDRESS, "tunnel gateway"},
        {"gateway", "", POLICY_NOT_AN_ADDRESS, "tunnel gateway"},
    };
    // The case's field name selects which text buffer of the state gets the new value.
    for (const Case& c : cases) {
        auto s = config();
        std::string field = c.field;
        char* target = field == "ip"       ? s->local_ip
                       : field == "mask"   ? s->local_mask
                       : field == "lan_ip" ? s->gateway_lan_ip
                       : field == "lan_mask" ? s->gateway_lan_mask
                                             : s->tunnel_gateway;
        // 16 bytes hold the longest dotted quad: 15 characters plus the terminator.
        copy_text(target, 16, c.value);
        PolicyResult r = policy_check_config(*s, kOwn);
        EXPECT_EQ(r.verdict, c.verdict) << c.field << " " << c.value << ": " << policy_reason(r.verdict);
        // The refused field can be the subnet or LAN as a whole rather than the address that was
        // changed, as the expected names show.
        EXPECT_STREQ(r.field, c.refused_field) << c.field << " " << c.value;
    }
}

TEST(ConfigPolicy, PushedRoutes) {
    struct Case {
        const char* dest;
        const char* mask;
        int default_route;
        PolicyVerdict verdict;
    } cases[] = {
        {"10.1.0.0", "255.255.0.0", 0, POLICY_OK},
        {"192.168.0.0", "255.255.255.0", 0, POLICY_OK},  // the host's own LAN: it keeps its route
        {"203.0.112.0", "255.255.255.0", 0, POLICY_OK},  // next to the server
        {"0.0.0.0", "0.0.0.0", 0, POLICY_DEFAULT_ROUTE},
        {"0.0.0.0", "0.0.0.0", 1, POLICY_DEFAULT_ALREADY},
        {"0.0.0.0", "128.0.0.0", 0, POLICY_COVERS_SPECIAL},
        {"128.0.0.0", "128.0.0.0", 1, POLICY_COVERS_SPECIAL},
        {"203.0.113.0", "255.255.255.0", 0, POLICY_COVERS_ENGINE_PEER},
        {"203.0.113.5", "255.255.255.255", 1, POLICY_COVERS_ENGINE_PEER},
        {"198.51.100.0", "255.255.254.0", 0, POLICY_COVERS_ENGINE_PEER},
        {"127.0.0.0", "255.0.0.0", 0, POLICY_COVERS_SPECIAL},
        {"127.1.0.0", "255.255.0.0", 0, POLICY_COVERS_SPECIAL},
        {"169.254.0.0", "255.255.0.0", 0, POLICY_COVERS_SPECIAL},
        {"224.0.0.0", "240.0.0.0", 0, POLICY_COVERS_SPECIAL},
        {"240.0.0.0", "240.0.0.0", 0, POLICY_COVERS_SPECIAL},
        {"10.1.0.0", "255.0.255.0", 0, POLICY_BAD_MASK},
        {"10.1.0.1", "255.255.0.0", 0, POLICY_HOST_BITS},
        {"10.1.0", "255.255.0.0", 0, POLICY_NOT_AN_ADDRESS},
        {"10.1.0.0", "", 0, POLICY_NOT_AN_ADDRESS},
    };
    // A fresh state per case, with the session's default-route setting taken from the case.
    for (const Case& c : cases) {
        auto s = config();
        s->default_route = c.default_route;
        EXPECT_EQ(policy_check_route(*s, c.dest, c.mask), c.verdict) << c.dest << "/" << c.mask;
    }
}

// Values are clamped to between 576 and 1466. A zero or negative value gets 1466, the same as an
// oversize one.
TEST(ConfigPolicy, MtuFitsOneFrameAndNeverFallsBelowTheIpv4Minimum) {
    struct Case {
        int32_t gateway;
        int32_t applied;
    } cases[] = {{1400, 1400}, {1466, 1466}, {1467, 1466}, {1500, 1466}, {9000, 1466}, {576, 576},
                 {575, 576},   {68, 576},    {1, 576},     {0, 1466},    {-5, 1466}};
    for (const Case& c : cases) EXPECT_EQ(policy_mtu(c.gateway), c.applied) << c.gateway;
}

}  // namespace
