// The NAT matrix with the real client and the real gateway: for every client NAT kind, netcheck
// reports the NAT type that kind stands for, and tarnwick-cli against the lab gateway behind
// every gateway NAT kind ends as docs/nat-matrix.md says: connected with traffic to the LAN
// host, or -7 on both sides once the greeting rounds run out. One test per client kind, each in
// a lab run of its own.
#include "e2e_lab.h"

namespace {

using namespace e2e;

struct Kind {
    const char* name;
    int nat_type;  // what the client's NAT test reports behind it
};

const Kind kKinds[] = {
    {"none", 1}, {"full-cone", 2}, {"restricted-cone", 3}, {"port-restricted-cone", 4}, {"symmetric", 5},
};

// Names the kind in test names and messages.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// docs/nat-matrix.md: a symmetric NAT on one side and a NAT that filters by endpoint on the
// other (port-restricted cone or symmetric) leave no way through; every other pair comes up.
bool can_connect(const std::string& client, const std::string& gateway) {
    auto filters_by_endpoint = [](const std::string& k) { return k == "port-restricted-cone" || k == "symmetric"; };
    return !((client == "symmetric" && filters_by_endpoint(gateway)) ||
             (gateway == "symmetric" && filters_by_endpoint(client)));
}

class NatMatrix : public LabTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(NatMatrix, NetcheckAndEveryGatewayKindEndAsTheTableSays) {
    const Kind client_kind = GetParam();
    up(client_kind.name, "none");
    ASSERT_FALSE(HasFailure());

    Result check = exec("cli", bin_dir() + "/tarnwick-cli netcheck --server " + RENDEZVOUS_NAME);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("NAT type:         " + std::to_string(client_kind.nat_type) + " ("), std::string::npos)
        << check.out;

    for (const Kind& gateway_kind : kKinds) {
        const std::string cell = std::string(client_kind.name) + " x " + gateway_kind.name;
        SCOPED_TRACE(cell);
        const std::string tag = std::string("-") + gateway_kind.name;
        Result nat = run({lab_script(), "nat", "--run", run_, "gateway", gateway_kind.name});
        ASSERT_EQ(nat.status, 0) << nat.out;
        Process& gateway = start_gateway("gw" + tag);
        Process& client = start_client("cli" + tag);
        // Bounded by the set-up's schedule: 30 greeting rounds of 200 ms after the rendezvous
        // has brought the two together. A status line with a code ("…  (state N)"), not the log
        // line of the session's end that comes before it.
        ASSERT_TRUE(wait_until([&] { return client.count(CONNECTED) > 0 || client.count("  (state ") > 0; }, 45000))
            << client.log() << gateway.log();
        if (can_connect(client_kind.name, gateway_kind.name)) {
            EXPECT_GT(client.count(CONNECTED), 0) << client.log() << gateway.log();
            EXPECT_TRUE(ping(LAN_HOST, 3)) << client_routes();
        } else {
            EXPECT_NE(client.log().find("连接失败! ret:-7  (state -7)"), std::string::npos)
                << client.log() << gateway.log();
            EXPECT_TRUE(gateway.wait_for("ended: state -7", 15000)) << gateway.log();
        }
        EXPECT_TRUE(client.stop(SIGTERM, 10000)) << client.log();
        EXPECT_TRUE(gateway.stop(SIGTERM, 10000)) << gateway.log();
    }
}

INSTANTIATE_TEST_SUITE_P(ClientNat, NatMatrix, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                             std::string name;
                             for (const char* p = param.param.name; *p; ++p)
                                 if (*p != '-') name += *p;
                             return name;
                         });

}  // namespace
