// Refusals end to end in the namespace lab: the gateway turns logins and sessions down, and the
// client shows the window's text for each. A wrong password ends connect mode (tarnwick-cli
// exits 1); the other refusals leave the client retrying later. Every refused client runs beside
// one that is connected, which keeps its tunnel throughout.
#include "e2e_lab.h"

namespace {

using namespace e2e;

class Refusals : public LabTest {};

TEST_F(Refusals, EachRefusalShowsItsTextAndOnlyAWrongPasswordEndsConnectMode) {
    up("port-restricted-cone", "port-restricted-cone");
    // One client at a time; a second gateway in the same namespace refuses every session.
    Process& gateway = start_gateway("gw", {"--max-clients", "1"});
    Process& full = spawn("gwfull", "gw",
                          {bin_dir() + "/tarnwick-gateway", "--server", RV1, "--serial", "GW-E2E-FULL", "--full",
                           "--verbose"});
    ASSERT_TRUE(full.wait_for("online as", 20000)) << full.log();
    Process& first = start_client("cli");
    ASSERT_TRUE(first.wait_for(CONNECTED, 30000)) << first.log();

    struct Case {
        const char* name;
        const char* account;
        const char* password;
        const char* serial;
        const char* text;
        bool ends_connect_mode;
    };
    const Case cases[] = {
        {"cli-wrong-password", "alice", "wrong", SERIAL, "认证失败！帐号或密码错误！  (state -10)", true},
        {"cli-unknown-account", "mallory", "secret", SERIAL, "认证失败！帐号或密码错误！  (state -10)", true},
        {"cli-account-in-use", "alice", "secret", SERIAL, "同一帐号不允许重复登录！  (state -11)", false},
        {"cli-login-full", "bob", "hunter2", SERIAL, "网关连接数已满！稍候重连！  (state -9)", false},
        {"cli-session-full", "bob", "hunter2", "GW-E2E-FULL", "网关连接数已满！稍候重连！  (state -9)", false},
    };
    std::vector<Process*> clients;
    for (const Case& c : cases) clients.push_back(&start_client(c.name, c.account, c.password, {}, c.serial));
    for (size_t i = 0; i < clients.size(); ++i) {
        const Case& c = cases[i];
        Process& p = *clients[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(p.wait_for(c.text, 30000)) << p.log();
        EXPECT_EQ(p.count(CONNECTED), 0) << p.log();
        if (c.ends_connect_mode) {
            EXPECT_TRUE(p.wait_exit(10000)) << p.log();
            EXPECT_EQ(p.exit_code(), 1) << p.log();
        } else {
            // Still in connect mode, waiting to try again; a stop restores and exits 0.
            EXPECT_TRUE(p.alive()) << p.log();
            EXPECT_TRUE(p.stop(SIGTERM, 10000)) << p.log();
            EXPECT_EQ(p.exit_code(), 0) << p.log();
        }
    }
    EXPECT_NE(full.log().find("refusing a session"), std::string::npos) << full.log();
    // The refused clients never touched the connected one's tunnel.
    EXPECT_EQ(first.count(CONNECTED), 1) << first.log();
    EXPECT_EQ(first.count(LOST), 0) << first.log();
    EXPECT_TRUE(ping(LAN_HOST)) << client_routes();
    EXPECT_EQ(gateway.count("accepted"), 1) << gateway.log();
}

}  // namespace
