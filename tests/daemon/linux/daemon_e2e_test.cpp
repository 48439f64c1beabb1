// tarnwickd in the namespace lab, run as its unit runs it (CAP_NET_ADMIN alone): a member of its
// group connects through `tarnwick-cli up`, reads the status, reaches the gateway's LAN and
// disconnects; other users are turned away; a daemon killed while connected leaves the host as
// it was once it is started again; clients that misbehave leave it serving.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "daemon/daemon_lab.h"
#include "daemon/raw_client.h"

namespace {

using namespace daemon_lab;
using namespace raw_client;
using e2e::CONNECTED;
using e2e::LAN_HOST;

constexpr unsigned long long kNetAdmin = 1ull << 12;  // CAP_NET_ADMIN

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DaemonInLab : public DaemonLabTest {};

TEST_F(DaemonInLab, AMemberConnectsReadsStatusAndDisconnectsWhileOthersAreTurnedAway) {
    up("port-restricted-cone", "full-cone");
    start_gateway();
    const std::string before = host_view();
    e2e::Process& daemon = start_daemon();
    EXPECT_EQ(e2e::read_file("/proc/" + std::to_string(daemon.pid()) + "/comm"), "tarnwickd\n");
    EXPECT_EQ(effective_capabilities(daemon.pid()), kNetAdmin) << "the unit's capability and nothing else";

    e2e::Result up = up_as(kMember);
    ASSERT_EQ(up.status, 0) << up.out << daemon.log();
    EXPECT_TRUE(has(up.out, CONNECTED)) << up.out;
    EXPECT_TRUE(ping(LAN_HOST)) << client_routes();

    e2e::Result status = cli_as(kMember, true, {"status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_TRUE(has(status.out, std::string("state: ") + CONNECTED)) << status.out;
    EXPECT_TRUE(has(status.out, "set up by: uid 54322, kept until `tarnwick-cli down`")) << status.out;
    EXPECT_TRUE(has(status.out, "连接详情:")) << status.out;

    // Not in the group: the socket's mode keeps the user out, and the message says what to do.
    e2e::Result outsider = cli_as(kOutsider, false, {"status"});
    EXPECT_EQ(outsider.status, 1);
    EXPECT_TRUE(has(outsider.out, "join the group tarnwick")) << outsider.out;
    // In the group, but the tunnel is someone else's.
    e2e::Result other_up = up_as(kOtherMember);
    EXPECT_EQ(other_up.status, 1);
    EXPECT_TRUE(has(other_up.out, "the tunnel is set up by uid 54322: only that user or root can end it"))
        << other_up.out;
    e2e::Result other_down = cli_as(kOtherMember, true, {"down"});
    EXPECT_EQ(other_down.status, 1);
    EXPECT_TRUE(has(other_down.out, "only that user or root can end it")) << other_down.out;
    EXPECT_TRUE(ping(LAN_HOST)) << "still up";

    e2e::Result down = cli_as(kMember, true, {"down"});
    EXPECT_EQ(down.status, 0) << down.out;
    EXPECT_EQ(down.out, "disconnected; host network restored\n");
    e2e::Process* gateway = find("gw");
    ASSERT_NE(gateway, nullptr);
    EXPECT_TRUE(gateway->wait_for("logout alice", 10000)) << gateway->log();
    EXPECT_EQ(host_view(), before);
    EXPECT_EQ(cli_as(kMember, true, {"status"}).out, "state: 未连接  (the tunnel service is not running: nobody uses it)\n");

    const std::string log = daemon.log();
    EXPECT_TRUE(has(log, "uid 54322 connects to gateway \"" + std::string(e2e::SERIAL) + "\"")) << log;
    EXPECT_TRUE(has(log, "online: the rendezvous server")) << log;
    EXPECT_TRUE(has(log, "connected: tunnel address")) << log;
    EXPECT_TRUE(has(log, "uid 54323 may not connect: the tunnel is uid 54322's")) << log;
    EXPECT_TRUE(has(log, "uid 54323 may not disconnect")) << log;
    EXPECT_FALSE(has(log, "secret")) << "no password in the log";
}

TEST_F(DaemonInLab, KilledWhileConnectedItGivesTheHostBackWhenStartedAgain) {
    up("full-cone", "full-cone");
    start_gateway();
    const std::string before = host_view();
    e2e::Process& daemon = start_daemon();
    e2e::Result up = up_as(kMember, {"--default-route"});
    ASSERT_EQ(up.status, 0) << up.out << daemon.log();
    const std::string connected = host_view();
    ASSERT_NE(connected, before) << "default-route mode changes the host";

    daemon.kill_now();  // no chance to restore anything
    EXPECT_NE(host_view(), before) << "a dead daemon leaves its changes behind";
    e2e::Process& again = start_daemon("tarnwickd-again");
    EXPECT_TRUE(has(again.log(), "undoing what an earlier run left on the host")) << again.log();
    EXPECT_EQ(host_view(), before);
    EXPECT_EQ(cli_as(kMember, true, {"status"}).out, "state: 未连接  (the tunnel service is not running: nobody uses it)\n");
}

TEST_F(DaemonInLab, MisbehavingClientsLeaveItServing) {
    up("full-cone", "full-cone");
    start_gateway();
    e2e::Process& daemon = start_daemon();
    ASSERT_EQ(up_as(kMember).status, 0) << daemon.log();
    const std::string socket_path = socket();
    const char* path = socket_path.c_str();

    // Half a request, kept open: dropped once its time is up, while everyone else is served.
    int slow = raw_connect(path);
    ASSERT_GE(slow, 0);
    const uint8_t half[] = {0, 2, CONTROL_VERSION};
    ASSERT_TRUE(raw_send(slow, half, sizeof half));
    // Rubbish and a length beyond any message: an error reply each, then the end.
    const uint8_t rubbish[] = {0, 4, CONTROL_VERSION, 0x77, 0xde, 0xad};
    const uint8_t oversized[] = {0xff, 0xff, CONTROL_VERSION, CONTROL_STATE};
    for (const auto& bytes : {std::vector<uint8_t>(std::begin(rubbish), std::end(rubbish)),
                              std::vector<uint8_t>(std::begin(oversized), std::end(oversized))}) {
        int fd = raw_connect(path);
        ASSERT_GE(fd, 0);
        raw_send(fd, bytes.data(), bytes.size());
        RawReply r = raw_reply(fd);
        EXPECT_EQ(r.type, CONTROL_ERROR);
        EXPECT_EQ(r.result, CONTROL_ERROR_MALFORMED);
        EXPECT_EQ(read_to_end(fd), "");
        close(fd);
    }
    // A hundred clients at once, each with a request.
    std::vector<int> many;
    for (int i = 0; i < 100; ++i) {
        int fd = raw_connect(path);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(raw_request(fd, CONTROL_STATE));
        many.push_back(fd);
    }
    int served = 0;
    for (int fd : many) {
        RawReply r = raw_reply(fd);
        served += r.type == (CONTROL_STATE | CONTROL_REPLY) && r.result == TUNNEL_CONNECTED ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(served, 100);

    e2e::Result status = cli_as(kMember, true, {"status"});
    EXPECT_TRUE(has(status.out, std::string("state: ") + CONNECTED)) << status.out;
    EXPECT_TRUE(ping(LAN_HOST));
    EXPECT_EQ(read_to_end(slow), "") << "the half request is dropped without an answer";
    close(slow);
    EXPECT_TRUE(has(daemon.log(), "dropped: its request did not arrive whole in time")) << daemon.log();
    EXPECT_EQ(cli_as(kMember, true, {"down"}).status, 0);
}

}  // namespace
