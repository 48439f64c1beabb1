// What tarnwickd does with requests, on a scripted tunnel service: the service runs while a
// client holds it or a target is set, the target is its user's, a window's target ends with
// the window's connection, and nothing of a password reaches the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../client/client_fakes.h"
#include "client/field_limits.h"
#include "daemon/requests.h"
#include "log_lines.h"

namespace {

// Two ordinary users' uids; the log test looks for them as "uid 1000" and "uid 1001", so changing
// them means changing those strings too.
constexpr uint32_t kAlice = 1000;
constexpr uint32_t kBob = 1001;

// Each test gets a fresh FakeTunnel and DaemonState, so no target, owner or hold carries over from
// one test to the next.
class Requests : public ::testing::Test {
protected:
    // The daemon is bound to the rendezvous server rv.example:8888, which is why every start the
    // fake records reads "start rv.example:8888" whatever a client passes.
    void SetUp() override { daemon_init(*daemon, tunnel, "rv.example", 8888); }

    // The first field tells connections apart: two callers with the same client number count as
    // one connection, so building caller(1, ...) anew still names the first window. The last field
    // is 4242 for every caller.
    DaemonCaller caller(uint64_t client, uint32_t uid) { return DaemonCaller{client, uid, 4242}; }

    // Only the request's type is set; only the result of the daemon's reply is kept.
    int32_t call(const DaemonCaller& who, uint8_t type) {
        ControlRequest r;
        r.type = type;
        return daemon_call(*daemon, who, r).result;
    }
    // The account is always "alice"; snprintf keeps each field NUL-terminated, cutting at the
    // field's size.
    int32_t connect(const DaemonCaller& who, uint8_t flags = 0, const char* serial = "GW-1",
                    const char* password = "secret") {
        ControlRequest r;
        r.type = CONTROL_CONNECT;
        r.flags = flags;
        std::snprintf(r.serial, sizeof r.serial, "%s", serial);
        std::snprintf(r.account, sizeof r.account, "%s", "alice");
        std::snprintf(r.password, sizeof r.password, "%s", password);
        return daemon_call(*daemon, who, r).result;
    }
    // Status goes through daemon_query, which takes no caller, so any test may look without
    // holding the service.
    ControlStatus status() {
        ControlRequest r;
        r.type = CONTROL_STATUS;
        return daemon_query(*daemon, r).status;
    }
    // The tunnel calls made since the last look.
    std::vector<std::string> calls() {
        // Copying and then clearing lets each expectation see only the calls since the previous
        // look; a bare calls() just resets the record.
        std::vector<std::string> made = tunnel.calls;
        tunnel.calls.clear();
        return made;
    }

    FakeTunnel tunnel;
    std::unique_ptr<DaemonState> daemon = std::make_unique<DaemonState>();
};

using Calls = std::vector<std::string>;

TEST_F(Requests, TheServiceRunsWhileAClientHoldsItOrATargetIsSet) {
    // Same user, two connections: each holds the service on its own.
    const DaemonCaller window = caller(1, kAlice), cli = caller(2, kAlice);
    EXPECT_EQ(call(window, CONTROL_START), 0);
    EXPECT_EQ(call(cli, CONTROL_START), 0);
    // Started once, with the daemon's rendezvous server.
    EXPECT_EQ(calls(), (Calls{"start rv.example:8888"}));
    EXPECT_EQ(status().flags, CONTROL_STATUS_STARTED);

    EXPECT_EQ(call(window, CONTROL_STOP), 0);
    // Without CONTROL_FLAG_DEFAULT_ROUTE the daemon sets the route to 0 before connecting, hence
    // "default_route 0" below.
    EXPECT_EQ(connect(cli, CONTROL_FLAG_PERSISTENT), 0);
    EXPECT_EQ(call(cli, CONTROL_STOP), 0);
    // The cli has both stopped and gone, yet no "stop" follows, because the persistent target
    // alone keeps the service running.
    daemon_client_gone(*daemon, cli);
    EXPECT_EQ(calls(), (Calls{"default_route 0", "connect GW-1/alice/secret"})) << "the target keeps it running";

    // A connection that never started anything may still disconnect, since its uid is the owner's.
    EXPECT_EQ(call(caller(3, kAlice), CONTROL_DISCONNECT), 0);
    EXPECT_EQ(calls(), (Calls{"disconnect", "stop"})) << "nobody needs it any more";
    EXPECT_EQ(status().flags, 0);

    // A client that goes without STOP lets go of it all the same.
    EXPECT_EQ(call(window, CONTROL_START), 0);
    // The hold of a connection that goes without STOP is released all the same.
    daemon_client_gone(*daemon, window);
    EXPECT_EQ(calls(), (Calls{"start rv.example:8888", "stop"}));
}

TEST_F(Requests, AStartThatFindsNoAdapterHoldsNothingAndTheNextOneTriesAgain) {
    // The first start fails with -1; nothing is held, so no "stop" follows, and the next caller's
    // start reaches the service again.
    tunnel.start_result = -1;
    EXPECT_EQ(call(caller(1, kAlice), CONTROL_START), -1);
    EXPECT_EQ(connect(caller(1, kAlice)), -1) << "as the service's own connect before a start";
    tunnel.start_result = 0;
    EXPECT_EQ(call(caller(2, kBob), CONTROL_START), 0);
    EXPECT_EQ(calls(), (Calls{"start rv.example:8888", "start rv.example:8888"}));
}

TEST_F(Requests, TheTargetIsItsUsersOwn) {
    const DaemonCaller alice = caller(1, kAlice), bob = caller(2, kBob), root = caller(3, 0);
    ASSERT_EQ(call(alice, CONTROL_START), 0);
    ASSERT_EQ(call(bob, CONTROL_START), 0);
    ASSERT_EQ(connect(alice, CONTROL_FLAG_DEFAULT_ROUTE | CONTROL_FLAG_PERSISTENT), 0);
    calls();

    const struct {
        const char* what;
        DaemonCaller who;
        uint8_t type;
        int32_t expected;
    } refused[] = {
        {"the owner's second connect", alice, CONTROL_CONNECT, -2},
        {"another user's connect", bob, CONTROL_CONNECT, CONTROL_OTHER_USER},
        {"another user's disconnect", bob, CONTROL_DISCONNECT, CONTROL_OTHER_USER},
        {"root's connect", root, CONTROL_CONNECT, CONTROL_OTHER_USER},
    };
    for (const auto& r : refused) {
        // Connect rows go through the connect helper so they carry a valid serial and password;
        // only ownership can refuse them, and no refusal may reach the tunnel.
        int32_t result = r.type == CONTROL_CONNECT ? connect(r.who) : call(r.who, r.type);
        EXPECT_EQ(result, r.expected) << r.what;
        EXPECT_EQ(calls(), Calls{}) << r.what << ": the tunnel is not touched";
    }
    ControlStatus s = status();
    EXPECT_EQ(s.owner_uid, kAlice);
    EXPECT_EQ(s.flags, CONTROL_STATUS_STARTED | CONTROL_STATUS_PERSISTENT | CONTROL_STATUS_DEFAULT_ROUTE);

    // Root may end anyone's tunnel; then the next user may connect.
    EXPECT_EQ(call(root, CONTROL_DISCONNECT), 0);
    EXPECT_EQ(calls(), Calls{"disconnect"});
    EXPECT_EQ(status().owner_uid, CONTROL_NO_OWNER);
    EXPECT_EQ(connect(bob), 0);
    EXPECT_EQ(status().owner_uid, kBob);
}

TEST_F(Requests, AWindowsTargetEndsWithItsConnection) {
    const DaemonCaller window = caller(1, kAlice), status_cli = caller(2, kAlice);
    ASSERT_EQ(call(window, CONTROL_START), 0);
    // No persistent flag, so the target belongs to this connection.
    ASSERT_EQ(connect(window), 0);
    calls();
    // Same uid, different client number: its leaving must not end the window's target.
    daemon_client_gone(*daemon, status_cli);
    EXPECT_EQ(calls(), Calls{}) << "another connection of the same user changes nothing";
    daemon_client_gone(*daemon, window);
    EXPECT_EQ(calls(), (Calls{"disconnect", "stop"})) << "the window died: as if it had closed";
}

TEST_F(Requests, ConnectTakesOnlyWhatTheLoginCarries) {
    ASSERT_EQ(call(caller(1, kAlice), CONTROL_START), 0);
    calls();
    const std::string long_serial(kSerialBytes + 1, 'S');
    // An empty serial, one with '|', and one a byte longer than kSerialBytes are each answered
    // CONTROL_BAD_FIELD before any tunnel call.
    for (const char* serial : {"", "GW|1", long_serial.c_str()}) {
        EXPECT_EQ(connect(caller(1, kAlice), 0, serial), CONTROL_BAD_FIELD) << serial;
    }
    EXPECT_EQ(connect(caller(1, kAlice), 0, "GW-1", ""), CONTROL_BAD_FIELD) << "empty password";
    EXPECT_EQ(calls(), Calls{});
    EXPECT_EQ(status().owner_uid, CONTROL_NO_OWNER);
    // The refused service keeps its result: a refusal of the service is no target.
    tunnel.connect_result = -2;
    EXPECT_EQ(connect(caller(1, kAlice)), -2);
    EXPECT_EQ(status().owner_uid, CONTROL_NO_OWNER);
}

TEST_F(Requests, QueriesPassTheServicesAnswersThrough) {
    tunnel.states = {TUNNEL_CONNECTED};
    ControlRequest r;
    r.type = CONTROL_STATE;
    EXPECT_EQ(daemon_query(*daemon, r).result, TUNNEL_CONNECTED);
    r.type = CONTROL_INFO;
    ControlReply info = daemon_query(*daemon, r);
    EXPECT_EQ(info.result, 0);
    EXPECT_STREQ(info.info.local_ip, "10.8.0.6");
    // The service's failure code for details comes back as the query's result.
    tunnel.details_result = -1;
    r.type = CONTROL_DETAILS;
    EXPECT_EQ(daemon_query(*daemon, r).result, -1);
    EXPECT_EQ(status().state, TUNNEL_CONNECTED);
}

TEST_F(Requests, ShutdownDisconnectsAndStops) {
    ASSERT_EQ(call(caller(1, kAlice), CONTROL_START), 0);
    // Even a persistent target is disconnected and the service stopped when the daemon shuts down.
    ASSERT_EQ(connect(caller(1, kAlice), CONTROL_FLAG_PERSISTENT), 0);
    calls();
    daemon_shutdown(*daemon);
    EXPECT_EQ(calls(), (Calls{"disconnect", "stop"}));
}

TEST_F(Requests, LogLinesSayWhoDidWhatAndNeverThePassword) {
    LogLines log;
    // Debug level so that the per-request lines are written; the LogLines object captures them.
    log_open(LogStyle::none, LogLevel::debug);
    ASSERT_EQ(call(caller(1, kAlice), CONTROL_START), 0);
    // A distinctive password, so the search for "hunter2" below finds any piece of it in the log.
    ASSERT_EQ(connect(caller(1, kAlice), 0, "GW-1", "hunter2-secret"), 0);
    ASSERT_EQ(connect(caller(2, kBob)), CONTROL_OTHER_USER);
    ASSERT_EQ(call(caller(2, kBob), CONTROL_DISCONNECT), CONTROL_OTHER_USER);
    // Client number 1 again: the connection that set the target leaves, giving the "is gone" and
    // "stopped" lines.
    daemon_client_gone(*daemon, caller(1, kAlice));
    std::string text = log.all();
    EXPECT_NE(text.find("uid 1000 connects to gateway \"GW-1\""), std::string::npos) << text;
    EXPECT_NE(text.find("uid 1001 may not connect: the tunnel is uid 1000's"), std::string::npos) << text;
    EXPECT_NE(text.find("uid 1001 may not disconnect"), std::string::npos) << text;
    EXPECT_NE(text.find("that set the target is gone: disconnecting"), std::string::npos) << text;
    EXPECT_NE(text.find("tunnel service stopped"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // The level goes back to info for later tests; the sink is removed when log goes out of scope.
    log_open(LogStyle::none, LogLevel::info);
}

}  // namespace
