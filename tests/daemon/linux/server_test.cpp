// tarnwickd's control socket, served in this process on a scripted tunnel service: the window's
// calls go through it and back; clients that send rubbish, too much, half a message, too many
// connections, or that may not use the daemon are answered and dropped while everyone else is
// served; a restarted daemon is found again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../client/client_fakes.h"
#include "base/byte_order.h"
#include "client/control_channel.h"
#include "client/linux/daemon_tunnel.h"
#include "daemon/linux/server.h"
#include "daemon/raw_client.h"
#include "testbed/e2e_lab.h"
#include "tunnel/host/netns_support.h"

namespace {

using e2e::wait_until;
using netns_test::TempDir;
using namespace raw_client;

constexpr gid_t kGroup = 54321;  // the daemon's group in these tests (no name needed)
constexpr uid_t kNobody = 65534;

// The scripted service, safe to call from the server's two threads.
class LockedTunnel : public TunnelApi {
public:
    template <typename F>
    auto with(F f) -> decltype(f()) {
        std::lock_guard<std::mutex> g(lock);
        return f();
    }
    int Start(const char* host, uint16_t port) override { return with([&] { return fake.Start(host, port); }); }
    int Connect(const char* s, const char* a, const char* p) override {
        return with([&] { return fake.Connect(s, a, p); });
    }
    void Disconnect() override { with([&] { fake.Disconnect(); return 0; }); }
    void SetDefaultRoute(int flag) override { with([&] { fake.SetDefaultRoute(flag); return 0; }); }
    int State() override { return with([&] { return fake.State(); }); }
    int Info(TunnelInfo* out) override { return with([&] { return fake.Info(out); }); }
    void Stop() override { with([&] { fake.Stop(); return 0; }); }
    int Details(TunnelDetails* out) override { return with([&] { return fake.Details(out); }); }
    std::vector<std::string> calls() { return with([&] { return fake.calls; }); }
    bool called(const std::string& call) {
        std::vector<std::string> made = calls();
        return std::find(made.begin(), made.end(), call) != made.end();
    }
    FakeTunnel fake;
    std::mutex lock;
};

// A daemon of this test: the server on its own thread, stopped through an eventfd.
class Daemon {
public:
    Daemon(LockedTunnel& tunnel, const std::string& path, int timeout_ms = 5000) {
        daemon_init(*state_, tunnel, "rv.example", 8888);
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        ControlServerOptions o;
        o.socket_path = path;
        o.group = kGroup;
        o.group_name = "test-group";
        o.message_timeout_ms = timeout_ms;
        o.stop_fd = stop_fd_;
        opened_ = control_server_open(*server_, o, &error_);
        if (opened_) thread_ = std::thread([this] { control_server_run(*server_, *state_); });
    }
    ~Daemon() { Stop(); }
    void Stop() {
        if (!thread_.joinable()) {
            if (stop_fd_ >= 0) close(stop_fd_);
            stop_fd_ = -1;
            return;
        }
        uint64_t one = 1;
        EXPECT_EQ(write(stop_fd_, &one, sizeof one), 8);
        thread_.join();
        control_server_shutdown(*server_);
        close(stop_fd_);
        stop_fd_ = -1;
    }
    bool opened() const { return opened_; }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<DaemonState> state_ = std::make_unique<DaemonState>();
    std::unique_ptr<ControlServer> server_ = std::make_unique<ControlServer>();
    int stop_fd_ = -1;
    bool opened_ = false;
    std::string error_;
    std::thread thread_;
};

std::string error_bytes(int32_t code) {
    uint8_t out[CONTROL_MESSAGE_MAX];
    int n = control_encode_reply(control_error_reply(code), out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        chmod(dir.path().c_str(), 0755);  // other users reach the socket's directory
        path = dir.file("run/control.sock");
    }
    TempDir dir;
    std::string path;
    LockedTunnel tunnel;
};

TEST_F(ControlSocket, TheWindowsCallsGoThroughAndBack) {
    // A private directory of root's where the socket goes (an older window's lock directory):
    // opened, so that the group's members reach the socket.
    ASSERT_EQ(mkdir(dir.file("run").c_str(), 0700), 0);
    Daemon daemon(tunnel, path);
    ASSERT_TRUE(daemon.opened()) << daemon.error();
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, kGroup);
    ASSERT_EQ(lstat(dir.file("run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    auto channel = control_channel_create(path);
    DaemonTunnel api(*channel);
    tunnel.with([&] {
        tunnel.fake.states = {TUNNEL_CONNECTING, TUNNEL_CONNECTED};
        return 0;
    });
    EXPECT_EQ(api.Start("ignored.example", 1), 0);
    api.SetDefaultRoute(1);
    EXPECT_EQ(api.Connect("网关-1", "alice", "secret"), 0);
    EXPECT_EQ(api.Connect("网关-1", "alice", "secret"), -2);
    EXPECT_EQ(api.State(), TUNNEL_CONNECTING);
    EXPECT_EQ(api.State(), TUNNEL_CONNECTED);
    TunnelInfo info{};
    EXPECT_EQ(api.Info(&info), 0);
    EXPECT_STREQ(info.local_ip, "10.8.0.6");
    TunnelDetails details{};
    EXPECT_EQ(api.Details(&details), 0);
    EXPECT_STREQ(details.info.gateway_lan_ip, "192.168.1.1");
    ControlStatus status;
    ASSERT_EQ(api.Status(&status), 0);
    EXPECT_EQ(status.owner_uid, geteuid());
    EXPECT_EQ(status.flags, CONTROL_STATUS_STARTED | CONTROL_STATUS_DEFAULT_ROUTE);
    api.Disconnect();
    api.Stop();
    EXPECT_EQ(tunnel.calls(), (std::vector<std::string>{"start rv.example:8888", "default_route 1",
                                                        "connect 网关-1/alice/secret", "info", "disconnect",
                                                        "stop"}));
}

TEST_F(ControlSocket, AWindowThatDiesTakesItsTunnelWithIt) {
    Daemon daemon(tunnel, path);
    ASSERT_TRUE(daemon.opened()) << daemon.error();
    auto channel = control_channel_create(path);
    DaemonTunnel window(*channel);
    ASSERT_EQ(window.Start("", 0), 0);
    ASSERT_EQ(window.Connect("GW", "alice", "secret"), 0);
    channel->Close();  // as the kernel closes it when the window dies
    ASSERT_TRUE(wait_until([&] { return tunnel.called("stop"); }, 10000));
    EXPECT_TRUE(tunnel.called("disconnect"));

    // A persistent target (tarnwick-cli up) stays when its client goes.
    auto cli_channel = control_channel_create(path);
    DaemonTunnel cli(*cli_channel, true);
    ASSERT_EQ(cli.Start("", 0), 0);
    ASSERT_EQ(cli.Connect("GW", "alice", "secret"), 0);
    cli.Stop();
    auto other = control_channel_create(path);
    DaemonTunnel status_client(*other);
    ControlStatus status;
    ASSERT_TRUE(wait_until([&] { return status_client.Status(&status) == 0 && status.flags != 0; }, 10000));
    EXPECT_EQ(status.flags, CONTROL_STATUS_STARTED | CONTROL_STATUS_PERSISTENT);
}

TEST_F(ControlSocket, RequestsSentTogetherJustBeforeHangingUpAreAllAnsweredInOrder) {
    Daemon daemon(tunnel, path);
    ASSERT_TRUE(daemon.opened()) << daemon.error();
    int fd = raw_connect(path.c_str());
    ASSERT_GE(fd, 0);
    // A query, a call that goes to the worker, a query: in one write, then nothing more.
    const uint8_t types[] = {CONTROL_STATE, CONTROL_START, CONTROL_STATUS};
    std::vector<uint8_t> together;
    for (uint8_t type : types) {
        ControlRequest r;
        r.type = type;
        uint8_t one[CONTROL_MESSAGE_MAX];
        int n = control_encode_request(r, one, sizeof one);
        together.insert(together.end(), one, one + n);
    }
    ASSERT_TRUE(raw_send(fd, together.data(), together.size()));
    shutdown(fd, SHUT_WR);
    for (uint8_t type : types) {
        RawReply reply = raw_reply(fd);
        EXPECT_EQ(reply.type, type | CONTROL_REPLY);
    }
    EXPECT_EQ(read_to_end(fd), "");
    close(fd);
    EXPECT_TRUE(wait_until([&] { return tunnel.called("stop"); }, 10000)) << "its hold ended with it";
}

TEST_F(ControlSocket, MisbehavingClientsAreDroppedWhileOthersAreServed) {
    Daemon daemon(tunnel, path);
    ASSERT_TRUE(daemon.opened()) << daemon.error();
    auto channel = control_channel_create(path);
    DaemonTunnel good(*channel);
    ASSERT_EQ(good.Start("", 0), 0);

    uint8_t oversized[4];
    put_be16(oversized, CONTROL_MESSAGE_MAX);  // 514 bytes in all
    oversized[2] = CONTROL_VERSION;
    oversized[3] = CONTROL_STATE;
    const uint8_t rubbish[] = {0, 6, CONTROL_VERSION, 0x42, 'j', 'u', 'n', 'k'};
    const uint8_t future[] = {0, 2, 9, CONTROL_STATE};
    const uint8_t too_small[] = {0, 1, CONTROL_VERSION};
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string answer;
    } cases[] = {
        {"an unknown type", {std::begin(rubbish), std::end(rubbish)}, error_bytes(CONTROL_ERROR_MALFORMED)},
        {"a length beyond the largest message", {std::begin(oversized), std::end(oversized)},
         error_bytes(CONTROL_ERROR_MALFORMED)},
        {"a length below a header", {std::begin(too_small), std::end(too_small)}, error_bytes(CONTROL_ERROR_MALFORMED)},
        {"another version", {std::begin(future), std::end(future)}, error_bytes(CONTROL_ERROR_VERSION)},
    };
    for (const auto& c : cases) {
        int fd = raw_connect(path.c_str());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw_send(fd, c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(read_to_end(fd), c.answer) << c.what << ": one error reply, then the end";
        close(fd);
        EXPECT_EQ(good.State(), TUNNEL_CONNECTING) << "served after " << c.what;
    }

    // Half a request: the daemon serves others meanwhile, and drops it once its time is up.
    int slow = raw_connect(path.c_str());
    ASSERT_GE(slow, 0);
    const uint8_t half[] = {0, 2, CONTROL_VERSION};
    ASSERT_TRUE(raw_send(slow, half, sizeof half));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(good.State(), TUNNEL_CONNECTING);
    pollfd p{slow, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "dropped before the others were served: the time-out passed already?";
    EXPECT_EQ(read_to_end(slow), "") << "dropped without an answer";
    close(slow);
    EXPECT_EQ(good.State(), TUNNEL_CONNECTING);
}

TEST_F(ControlSocket, ManyClientsAtOnceAreServedUpToTheLimitAndTheRestAreTold) {
    Daemon daemon(tunnel, path);
    ASSERT_TRUE(daemon.opened()) << daemon.error();
    constexpr int kClients = DAEMON_CLIENTS_MAX + 22;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        int fd = raw_connect(path.c_str());
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
        ASSERT_TRUE(raw_request(fd, CONTROL_STATE));
    }
    int served = 0, busy = 0;
    for (int fd : fds) {
        RawReply r = raw_reply(fd);
        served += r.type == (CONTROL_STATE | CONTROL_REPLY) ? 1 : 0;
        busy += r.type == CONTROL_ERROR && r.result == CONTROL_ERROR_BUSY ? 1 : 0;
    }
    EXPECT_EQ(served, DAEMON_CLIENTS_MAX);
    EXPECT_EQ(busy, kClients - DAEMON_CLIENTS_MAX);
    for (int fd : fds) close(fd);
    // Every slot comes free again once the daemon has seen its client go.
    auto channel = control_channel_create(path);
    DaemonTunnel after(*channel);
    EXPECT_TRUE(wait_until([&] { return after.State() == TUNNEL_CONNECTING; }, 10000));
}

// Runs `body` in a child that has become uid 65534 with the given supplementary groups; the
// child's exit status (0 = all good) is returned.
int as_other_user(const std::vector<gid_t>& groups, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(100);
        }
        _exit(body());
    }
    return netns_test::wait_child(pid, std::chrono::seconds(60));
}

TEST_F(ControlSocket, OnlyRootAndTheGroupGetIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    Daemon daemon(tunnel, path);
    ASSERT_TRUE(daemon.opened()) << daemon.error();
    const char* socket_path = path.c_str();

    // A member is served, up to the connections one user may have.
    int member = as_other_user({kGroup}, [&] {
        int served = 0, busy = 0;
        int fds[17];
        for (int& fd : fds) {
            fd = raw_connect(socket_path);
            if (fd < 0 || !raw_request(fd, CONTROL_STATE)) return 1;
            RawReply r = raw_reply(fd);
            served += r.type == (CONTROL_STATE | CONTROL_REPLY) ? 1 : 0;
            busy += r.type == CONTROL_ERROR && r.result == CONTROL_ERROR_BUSY ? 1 : 0;
        }
        return served == 16 && busy == 1 ? 0 : 2;
    });
    EXPECT_EQ(member, 0) << "16 connections for one user, the 17th told the daemon is busy";

    // Someone else: the socket's mode keeps it out, and where the mode would not, the daemon does.
    auto outsider = [&] {
        int fd = raw_connect(socket_path);
        if (fd < 0) return errno == EACCES ? 10 : 1;
        // The refusal may come (and the daemon close) before the request is sent: the send may
        // fail, the refusal is read all the same.
        raw_request(fd, CONTROL_STATE);
        RawReply r = raw_reply(fd);
        return r.type == CONTROL_ERROR && r.result == CONTROL_ERROR_REFUSED ? 20 : 3;
    };
    EXPECT_EQ(as_other_user({}, outsider), 10);
    ASSERT_EQ(chmod(socket_path, 0666), 0);
    EXPECT_EQ(as_other_user({}, outsider), 20);
    EXPECT_EQ(tunnel.calls(), std::vector<std::string>{});
}

TEST_F(ControlSocket, ARestartedDaemonIsFoundAgainAndHeldAgain) {
    auto channel = control_channel_create(path);
    DaemonTunnel window(*channel);
    EXPECT_EQ(window.Start("", 0), TUNNEL_SERVICE_UNREACHABLE) << "no daemon yet";
    EXPECT_EQ(window.State(), TUNNEL_SERVICE_UNREACHABLE);
    {
        Daemon first(tunnel, path);
        ASSERT_TRUE(first.opened()) << first.error();
        ASSERT_EQ(window.Start("", 0), 0);
        // A second daemon on the same socket is refused while the first serves.
        LockedTunnel other;
        Daemon second(other, path);
        EXPECT_FALSE(second.opened());
        EXPECT_NE(second.error().find("another tarnwickd serves"), std::string::npos) << second.error();
    }
    EXPECT_EQ(window.State(), TUNNEL_SERVICE_UNREACHABLE) << "the daemon is gone";
    Daemon again(tunnel, path);
    ASSERT_TRUE(again.opened()) << again.error();
    EXPECT_EQ(window.State(), TUNNEL_CONNECTING);
    // The new connection holds the service again: the window's start is made anew.
    EXPECT_EQ(tunnel.calls(), (std::vector<std::string>{"start rv.example:8888", "stop", "start rv.example:8888"}));
}

TEST_F(ControlSocket, WhatIsNotASocketIsLeftAlone) {
    ASSERT_EQ(mkdir(dir.file("run").c_str(), 0755), 0);
    netns_test::write_file(path, "precious");
    Daemon daemon(tunnel, path);
    EXPECT_FALSE(daemon.opened());
    EXPECT_NE(daemon.error().find("is not a socket"), std::string::npos) << daemon.error();
    EXPECT_EQ(netns_test::read_file(path), "precious");
    // Nor is a socket directory that others may write to.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(chmod(dir.file("run").c_str(), 0777), 0);
    Daemon open_dir(tunnel, path);
    EXPECT_FALSE(open_dir.opened());
}

}  // namespace
