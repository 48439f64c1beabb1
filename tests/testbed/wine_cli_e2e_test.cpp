// tarnwick-cli end to end on the recording host with its UDP adapter (--lab-adapter), against
// the lab's rendezvous server and gateway on the loopback of a private network namespace: the
// Windows build under wine, and the Linux build the same way. The client registers and reports
// online (netcheck), opens a session to the gateway, logs in, configures the recording host,
// carries frames both ways (the gateway echoes them), and on Ctrl+C restores the host and ends.
//
// Under wine every socket is made by the wineserver, so the wine programs run on a private
// copy of the test prefix whose wineserver starts in this namespace. The Windows build and its
// prefix come from scripts/test-windows (build-win/); without them the wine case is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_lab.h"
#include "lab_process.h"
#include "p2p/net.h"

namespace {

constexpr int SERVER_PORT = 8888;     // the namespace is ours: every port is free
constexpr int ADAPTER_PORT = 7100;    // the client's adapter; the test is at ADAPTER_PORT + 1
constexpr const char* SERIAL = "GW-WINE-0001";

std::string windows_bin_dir() { return e2e::env_or("TARNWICK_WINDOWS_BIN_DIR", e2e::source_dir() + "/build-win/bin"); }
// wine wants an absolute prefix path.
std::string test_prefix() {
    return std::filesystem::absolute(e2e::env_or("TARNWICK_WINEPREFIX", e2e::source_dir() + "/build-win/wine"))
        .lexically_normal()
        .string();
}

// An Ethernet frame of `size` bytes from the adapter's address, numbered by `tag`.
std::vector<uint8_t> frame(size_t size, uint8_t tag) {
    std::vector<uint8_t> f(size);
    const uint8_t head[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30, 0x08, 0x00};
    memcpy(f.data(), head, sizeof head);
    for (size_t i = sizeof head; i < size; ++i) f[i] = static_cast<uint8_t>(tag + i);
    return f;
}

class CliOnLabAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!lab::private_network(&why)) GTEST_SKIP() << "no private network namespace: " << why;
        accounts_ = dir_ + "/accounts";
        ASSERT_EQ(e2e::sh("mkdir -p " + dir_).status, 0);
        e2e::write_file(accounts_, "alice:secret\n");
    }
    void TearDown() override {
        if (HasFailure() || std::getenv("TARNWICK_E2E_LOGS")) {
            for (auto* p : {&server_, &gateway_, &client_})
                std::printf("----- %s\n%s\n", p == &server_ ? "rendezvous" : p == &gateway_ ? "gateway" : "client",
                            p->log().c_str());
            std::printf("----- netcheck\n%s\n", netcheck_.c_str());
        }
        client_.kill_now();
        gateway_.kill_now();
        server_.kill_now();
        udp_close(&wire_);
        if (!prefix_.empty()) {
            e2e::run({"env", "WINEPREFIX=" + prefix_, "wineserver", "-k"}, 30);
            e2e::sh("rm -rf '" + prefix_ + "'");
        }
        e2e::sh("rm -rf " + dir_);
    }

    void start_lab() {
        ASSERT_TRUE(server_.start("tarnwick-rendezvous", {"--port", std::to_string(SERVER_PORT), "--verbose"}));
        ASSERT_TRUE(server_.wait_for("serving", 5000)) << server_.log();
        ASSERT_TRUE(gateway_.start("tarnwick-gateway", {"--server", "127.0.0.1:" + std::to_string(SERVER_PORT),
                                                       "--serial", SERIAL, "--accounts", accounts_,
                                                       "--echo-frames", "--verbose"}));
        ASSERT_TRUE(gateway_.wait_for("online as", 20000)) << gateway_.log();
        wire_ = udp_open(ADAPTER_PORT + 1, "127.0.0.1");
        ASSERT_GT(wire_, 0);
    }

    // A private copy of the test prefix beside it (hard links; the registry files, which wine
    // rewrites, copied), so that its wineserver starts here.
    void copy_prefix() {
        std::string from = test_prefix();
        prefix_ = from + ".e2e-" + std::to_string(getpid());
        e2e::Result r = e2e::sh("cp -al '" + from + "' '" + prefix_ + "' && for f in '" + from +
                                "'/*.reg '" + from + "'/.update-timestamp; do cp --remove-destination \"$f\" '" +
                                prefix_ + "'/; done");
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // Runs the whole road with `command` (the client program and what precedes its arguments).
    void connect_and_carry_frames(const std::vector<std::string>& command, const std::vector<std::string>& env) {
        std::vector<std::string> netcheck_args(command.begin() + 1, command.end());
        netcheck_args.insert(netcheck_args.end(), {"netcheck", "--server", "127.0.0.1:" + std::to_string(SERVER_PORT),
                                                    "--timeout", "30"});
        std::vector<std::string> full{"env"};
        full.insert(full.end(), env.begin(), env.end());
        full.push_back(command[0]);
        full.insert(full.end(), netcheck_args.begin(), netcheck_args.end());
        e2e::Result check = e2e::run(full, 90);
        netcheck_ = check.out;
        ASSERT_EQ(check.status, 0) << check.out;
        EXPECT_NE(check.out.find("online:           yes"), std::string::npos) << check.out;

        std::vector<std::string> args(command.begin() + 1, command.end());
        args.insert(args.end(), {"connect", "--server", "127.0.0.1:" + std::to_string(SERVER_PORT), "--serial",
                                 SERIAL, "--account", "alice", "--lab-adapter", std::to_string(ADAPTER_PORT)});
        std::vector<std::string> client_env(env);
        client_env.push_back("TARNWICK_PASSWORD=secret");
        ASSERT_TRUE(client_.start(command[0], args, client_env));
        ASSERT_TRUE(client_.wait_for(e2e::CONNECTED, 60000)) << client_.log();
        std::string log = client_.log();
        // The gateway's configuration reached the host, through the host logic.
        EXPECT_NE(log.find("lab host: set_mtu 7 1400"), std::string::npos) << log;
        EXPECT_NE(log.find("lab host: adapter_set_media 1"), std::string::npos) << log;
        EXPECT_NE(log.find("lab host: set_address 7 192.168.20.200 255.255.255.0"), std::string::npos) << log;

        sockaddr_in adapter{};
        addr_resolve_ipv4("127.0.0.1", ADAPTER_PORT, &adapter);
        for (size_t size : {60u, 600u, 1414u}) {
            SCOPED_TRACE(size);
            std::vector<uint8_t> sent = frame(size, static_cast<uint8_t>(size));
            std::vector<uint8_t> got(2048);
            int n = 0;
            // The first frames may meet a session whose path is still settling: a few tries,
            // each waiting for the echo itself.
            for (int attempt = 0; attempt < 5 && n != static_cast<int>(size); ++attempt) {
                ASSERT_EQ(udp_sendto(wire_, sent.data(), static_cast<int>(size), reinterpret_cast<sockaddr*>(&adapter),
                                     sizeof adapter),
                          static_cast<int>(size));
                bool ready = false;
                if (udp_wait_readable(&wire_, 1, 5000, &ready) == 1)
                    n = udp_recvfrom(wire_, got.data(), static_cast<int>(got.size()), nullptr, nullptr);
            }
            ASSERT_EQ(n, static_cast<int>(size));
            got.resize(size);
            EXPECT_EQ(got, sent);
        }

        client_.signal(SIGINT);
        ASSERT_TRUE(client_.wait_for("disconnected; host network restored", 30000)) << client_.log();
        log = client_.log();
        EXPECT_NE(log.find("lab host: adapter_set_media 0"), std::string::npos) << log;
        for (int i = 0; i < 300 && client_.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(client_.alive());
        EXPECT_EQ(WEXITSTATUS(client_.exit_status()), 0);
    }

    std::string dir_ = "/tmp/tarnwick-wine-e2e-" + std::to_string(getpid());
    std::string accounts_;
    std::string prefix_;
    std::string netcheck_;
    lab::Process server_, gateway_, client_;
    int32_t wire_ = 0;
};

TEST_F(CliOnLabAdapter, LinuxBuild) {
    start_lab();
    connect_and_carry_frames({lab::bin_dir() + "/tarnwick-cli"}, {});
}

TEST_F(CliOnLabAdapter, WindowsBuildUnderWine) {
    std::string exe = windows_bin_dir() + "/tarnwick-cli.exe";
    if (access(exe.c_str(), R_OK) != 0) GTEST_SKIP() << exe << " is missing (scripts/build-windows)";
    if (access((test_prefix() + "/system.reg").c_str(), R_OK) != 0)
        GTEST_SKIP() << "no wine prefix at " << test_prefix() << " (scripts/test-windows makes it)";
    std::string wine = e2e::env_or("TARNWICK_WINE", "/usr/bin/wine");
    copy_prefix();
    start_lab();
    connect_and_carry_frames({wine, exe}, {"WINEPREFIX=" + prefix_, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
                                           "DISPLAY="});
}

}  // namespace
