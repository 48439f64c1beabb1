// The tunnel service end to end on loopback: this process runs the service with its real engine
// on the recording fake host; tarnwick-rendezvous and tarnwick-gateway (tunnel side) run as
// child processes; everything stays inside a private network namespace of the test. The
// service's timers run on a scaled clock; the children keep real time. Waits on the service's
// retry delays are checked in virtual seconds, never against real time.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/wait.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/test_clock.h"
#include "tests/testbed/lab_process.h"
#include "tunnel/host/fake/fake_host.h"
#include "tunnel/service.h"
#include "tunnel/tunnel.h"

namespace {

constexpr const char* SERIAL = "GW-TUNNEL-0001";
constexpr double FACTOR = 20.0;  // 30 s of retry delay take 1.5 s

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

std::string temp_file(const std::string& text) {
    char name[] = "/tmp/tarnwick-tunnel-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return "";
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
    return name;
}

// Polls `condition` every 5 ms for at most `seconds` of real time.
template <typename Condition>
bool eventually(Condition condition, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class TunnelLab : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!lab::private_network(&why)) GTEST_SKIP() << "no private network namespace: " << why;
        threads_before = thread_count();
        // tarnwick-cli keeps its host journal here rather than in the machine's state folder.
        char dir[] = "/tmp/tarnwick-state-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        state_dir = dir;
        setenv("TARNWICK_STATE_DIR", dir, 1);
        accounts = temp_file("demo:secret\n# the lab's second client\nzhang:张三的密码\n");
        routes = temp_file("10.1.0.0|255.255.0.0\nnot a route\n10.2.0.0|255.255.0.0\n");
        ASSERT_TRUE(server.start("tarnwick-rendezvous", {"--port", "8888"}));
        ASSERT_TRUE(server.wait_for("serving", 5000)) << server.log();
    }
    void TearDown() override {
        if (started) stop_client();
        gateway.kill_now();
        server.kill_now();
        if (!accounts.empty()) unlink(accounts.c_str());
        if (!routes.empty()) unlink(routes.c_str());
        if (!state_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(state_dir, ignored);
            unsetenv("TARNWICK_STATE_DIR");
        }
    }

    void start_gateway(std::vector<std::string> extra = {}) {
        gateway.kill_now();
        std::vector<std::string> args{"--server", "127.0.0.1:8888", "--serial", SERIAL,
                                      "--accounts", accounts, "--routes", routes, "--verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(gateway.start("tarnwick-gateway", args));
        ASSERT_TRUE(gateway.wait_for("online as", 15000)) << gateway.log();
    }
    void start_client() {
        clock = std::make_unique<ScaledClock>(FACTOR);
        time_source_install(clock.get());
        tunnel_use_host(&host);
        ASSERT_EQ(tunnel_start("127.0.0.1", 8888), 0);
        started = true;
    }
    void stop_client() {
        tunnel_stop();
        started = false;
        tunnel_use_host(nullptr);
        time_source_install(nullptr);
    }
    double virtual_seconds() const { return static_cast<double>(clock->now_us()) / 1e6; }
    // Waits for the state to satisfy `want`; returns the virtual time it was seen, or -1.
    template <typename Want>
    double wait_state(Want want, int seconds = 60) {
        double seen = -1;
        eventually(
            [&] {
                if (!want(tunnel_state())) return false;
                seen = virtual_seconds();
                return true;
            },
            seconds);
        return seen;
    }
    std::string context() { return "gateway log:\n" + gateway.log(); }

    lab::Process server, gateway;
    std::unique_ptr<ScaledClock> clock;
    FakeHost host;
    bool started = false;
    int threads_before = 0;
    std::string accounts, routes, state_dir;
};

TEST_F(TunnelLab, ConnectsRelaysFramesSurvivesGatewayLossAndStopsCleanly) {
    start_gateway({"--echo-frames"});
    start_client();
    tunnel_set_default_route(0);
    ASSERT_EQ(tunnel_connect(SERIAL, "demo", "secret"), 0);
    ASSERT_GT(wait_state([](int s) { return s == 1; }), 0) << context();

    TunnelInfo info{};
    ASSERT_EQ(tunnel_info(&info), 0);
    EXPECT_STREQ(info.local_ip, "192.168.20.200");
    EXPECT_STREQ(info.local_mask, "255.255.255.0");
    EXPECT_STREQ(info.gateway_lan_ip, "192.168.20.1");
    EXPECT_STREQ(info.gateway_lan_mask, "255.255.255.0");
    EXPECT_EQ(info.mtu, 1400);
    tunnel_inspect([&] {
        std::vector<std::string> calls = host.calls();
        std::vector<std::string> order;
        for (const std::string& c : calls) {
            for (const char* name : {"set_mtu", "adapter_set_media 1", "set_address", "first_address"}) {
                if (c.rfind(name, 0) == 0 && (order.empty() || order.back() != name)) order.push_back(name);
            }
        }
        EXPECT_EQ(order, (std::vector<std::string>{"set_mtu", "adapter_set_media 1", "set_address",
                                                    "first_address"}));
        EXPECT_EQ(host.address, "192.168.20.200");
        EXPECT_EQ(host.mtu, 1400);
    });

    // The pushed route list and the gateway's LAN land on the adapter with the next route pass.
    bool routed = eventually([&] {
        bool all = false;
        tunnel_inspect([&] {
            all = !host.rows_to("10.1.0.0", host.adapter_index).empty() &&
                  !host.rows_to("10.2.0.0", host.adapter_index).empty() &&
                  !host.rows_to("192.168.20.0", host.adapter_index).empty();
        });
        return all;
    });
    EXPECT_TRUE(routed) << context();

    // A frame from the adapter crosses the session and comes back through the gateway.
    std::vector<uint8_t> frame(98);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + 1);
    frame[6] = 0x02;  // a unicast source address
    host.push_frame(frame);
    EXPECT_TRUE(eventually([&] {
        for (const auto& w : host.written()) {
            if (w == frame) return true;
        }
        return false;
    })) << context();

    // Gateway gone: a failure code, the host restored, a new session 30 s later.
    ASSERT_TRUE(gateway.stop(SIGKILL, 5000));
    double failed_at = wait_state([](int s) { return s < 0; }, 90);
    ASSERT_GT(failed_at, 0);
    tunnel_inspect([&] {
        EXPECT_EQ(host.media, 0);
        EXPECT_TRUE(host.rows_to("10.1.0.0", host.adapter_index).empty());
        EXPECT_TRUE(host.rows_to("192.168.20.0", host.adapter_index).empty());
    });
    double reopened_at = wait_state([](int s) { return s == 0; }, 60);
    ASSERT_GT(reopened_at, 0);
    EXPECT_GE(reopened_at - failed_at, 29.0) << "reopened too early";

    // The gateway comes back: the service reconnects on its own.
    start_gateway({"--echo-frames"});
    EXPECT_GT(wait_state([](int s) { return s == 1; }, 90), 0) << context();

    // Disconnect restores at once; stop ends every thread, the engine's included.
    tunnel_disconnect();
    EXPECT_EQ(tunnel_state(), -998);
    tunnel_inspect([&] {
        EXPECT_EQ(host.media, 0);
        EXPECT_TRUE(host.rows_to("192.168.20.0", host.adapter_index).empty());
    });
    stop_client();
    EXPECT_EQ(tunnel_state(), -999);
    EXPECT_EQ(tunnel_threads_running(), 0);
    EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }, 5))
        << thread_count() << " threads left, " << threads_before << " before";
}

TEST_F(TunnelLab, RefusedLoginsRecordTheirCodeAndWaitTheirDelay) {
    struct Case {
        int32_t result;
        int32_t state;
        double delay;  // virtual seconds from the refusal to the next open; 0: not waited for
    } cases[] = {{0, -10, 330}, {-5, -9, 0}};
    start_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        start_gateway({"--login-result", std::to_string(c.result)});
        ASSERT_EQ(tunnel_connect(SERIAL, "demo", "secret"), 0);
        double refused_at = wait_state([&](int s) { return s == c.state; }, 90);
        ASSERT_GT(refused_at, 0) << context();
        if (c.delay > 0) {
            double reopened_at = wait_state([](int s) { return s == 0; }, 90);
            ASSERT_GT(reopened_at, 0);
            EXPECT_GE(reopened_at - refused_at, c.delay - 1.0) << "reopened too early";
        }
        tunnel_disconnect();
    }
}

TEST_F(TunnelLab, OneLoginPerAccountAndTheHeadlessClient) {
    start_gateway();
    // The first login of the account comes from tarnwick-cli on a real TAP adapter, with a
    // Chinese password that travels in the gateway's code page.
    std::string password = temp_file("张三的密码\n");
    lab::Process cli;
    ASSERT_TRUE(cli.start("tarnwick-cli", {"connect", "--server", "127.0.0.1", "--serial", SERIAL,
                                           "--account", "zhang", "--password-file", password}));
    bool connected = cli.wait_for("连接成功! IP:192.168.20.201 网关:192.168.20.1", 60000);
    unlink(password.c_str());
    ASSERT_TRUE(connected) << "cli:\n" << cli.log() << context();
    EXPECT_NE(cli.log().find("mask 255.255.255.0"), std::string::npos) << cli.log();

    // The same account from this process is refused while the first is logged in.
    start_client();
    const char* gbk_password = "\xd5\xc5\xc8\xfd\xb5\xc4\xc3\xdc\xc2\xeb";  // 张三的密码
    ASSERT_EQ(tunnel_connect(SERIAL, "zhang", gbk_password), 0);
    double refused_at = wait_state([](int s) { return s == -11; });
    ASSERT_GT(refused_at, 0) << context();

    // The headless client disconnects on SIGTERM and exits 0; its login ends with its session.
    ASSERT_TRUE(cli.stop(SIGTERM, 20000)) << cli.log();
    EXPECT_TRUE(WIFEXITED(cli.exit_status()) && WEXITSTATUS(cli.exit_status()) == 0) << cli.log();
    EXPECT_TRUE(gateway.wait_for("logout zhang", 20000)) << context();

    // 60 s after the refusal the next session logs in, not after the 30 s of other failures.
    // The refusal is seen up to a poll late on a busy machine, so the bound keeps a margin.
    double reopened_at = wait_state([](int s) { return s == 0; });
    ASSERT_GT(reopened_at, 0);
    EXPECT_GE(reopened_at - refused_at, 55.0) << "reopened too early";
    EXPECT_GT(wait_state([](int s) { return s == 1; }), 0) << context();
    stop_client();

    // A wrong password ends the headless client with a failure status and the window's text.
    lab::Process wrong;
    setenv("TARNWICK_PASSWORD", "not-the-password", 1);
    ASSERT_TRUE(wrong.start("tarnwick-cli", {"connect", "--server", "127.0.0.1:8888", "--serial",
                                             SERIAL, "--account", "demo"}));
    unsetenv("TARNWICK_PASSWORD");
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {  // at most 60 s
        ended = !wrong.alive();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ended) << wrong.log();
    EXPECT_TRUE(WIFEXITED(wrong.exit_status()) && WEXITSTATUS(wrong.exit_status()) != 0);
    EXPECT_NE(wrong.log().find("认证失败！帐号或密码错误！"), std::string::npos) << wrong.log();
}

}  // namespace
