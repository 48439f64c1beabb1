// The `tarnwick` program as a desktop user runs it: an unprivileged user of the group tarnwick,
// on an X display (Xvfb), driving tarnwickd in the namespace lab. It is observed only through
// what it shows: its test build `tarnwick-capture` (the same program with the capture hook,
// beside this test) writes its status line (status.txt) and a picture of the window
// (main.png) into TARNWICK_UI_CAPTURE at every change of the status line, and the text of every
// message box (messages.txt).
//
// Settings stored for auto-connect bring it through the daemon to the lab gateway
// ("连接成功! IP:… 网关:…"), the gateway's LAN answers through the tunnel, and the end of the
// session (SIGTERM, as at log-out) closes the window the way Escape does: the daemon disconnects
// the window's tunnel, the gateway sees the client log out and the client's namespace is as it
// was before. Without a daemon, or with one the user may not use, the window says what to do.
//
// With TARNWICK_SCREENSHOT_DIR set, the picture of the connected window is kept there as
// main-connected.png (docs/screenshots).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "client/linux/settings_store_posix.h"
#include "daemon/daemon_lab.h"
#include "virtual_display.h"

namespace {

using namespace daemon_lab;
using e2e::read_file;

// The window program with the capture hook: built only for tests, beside the test programs.
std::string capture_program() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
    return dir.substr(0, dir.rfind('/') + 1) + "tarnwick-capture";
}

// A desktop session of user `uid` under `base`: home, settings, runtime directory and the
// capture directory, all the user's own; with a serial, the settings auto-connect to it and the
// saved gateway list holds it.
struct Session {
    Session(const std::string& base, uid_t uid, const std::string& serial = "") : home(base) {
        std::filesystem::create_directories(home);
        if (!serial.empty()) {
            FileSettingsStore store(home + "/config/tarnwick");
            store.Create();
            const std::string list = serial + "|alice|secret|实验室网关\n" + '\0';
            const std::pair<const char*, std::string> values[] = {
                {"UUID", serial}, {"USER", "alice"}, {"PASS", "secret"}, {"SAVE", "1"},
                {"AUTO", "1"},    {"DEFRT", "0"},    {"UUIDS", list}};
            for (const auto& [name, text] : values) EXPECT_TRUE(store.Write(name, text)) << name;
        }
        for (const char* sub : {"run", "capture"}) std::filesystem::create_directories(home + "/" + sub);
        e2e::sh("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + home + "' && chmod 0700 '" +
                home + "' '" + home + "/run'");
    }
    std::vector<std::string> environment(const std::string& display, const std::string& socket) const {
        return {"HOME=" + home,
                "LANG=C.UTF-8",
                "DISPLAY=" + display,
                "QT_QPA_PLATFORM=xcb",
                "XDG_CONFIG_HOME=" + home + "/config",
                "XDG_RUNTIME_DIR=" + home + "/run",
                "TARNWICK_CONTROL_SOCKET=" + socket,
                "TARNWICK_UI_CAPTURE=" + home + "/capture"};
    }
    std::string capture(const std::string& name) const { return read_file(home + "/capture/" + name); }
    std::string home;
};

class ProgramInLab : public DaemonLabTest {
protected:
    void SetUp() override {
        DaemonLabTest::SetUp();
        if (IsSkipped()) return;
        if (access(capture_program().c_str(), X_OK) != 0) GTEST_SKIP() << capture_program() << " is missing";
        if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
        display = std::make_unique<VirtualDisplay>();
        ASSERT_TRUE(display->up());
    }
    std::unique_ptr<VirtualDisplay> display;
};

TEST_F(ProgramInLab, AsAMemberOfTheGroupItConnectsThroughTheDaemonAndItsTunnelEndsWithIt) {
    up("port-restricted-cone", "full-cone");
    start_gateway();
    const std::string before = host_view();
    start_daemon();
    Session session(dir() + "/users/window", kMember, e2e::SERIAL);
    e2e::Process& window = spawn("window", "cli", as_user(kMember, true, session.environment(display->name(), socket()),
                                                        {capture_program()}));
    // Once the launchers (ip netns exec, setpriv, env) have become the window: no capability.
    ASSERT_TRUE(e2e::wait_until(
        [&] { return e2e::read_file("/proc/" + std::to_string(window.pid()) + "/comm") == "tarnwick-captur\n"; },
        20000));
    EXPECT_EQ(effective_capabilities(window.pid()), 0u) << "the window needs no privilege";

    ASSERT_TRUE(e2e::wait_until(
        [&] { return session.capture("status.txt").rfind(e2e::CONNECTED, 0) == 0 || !window.alive(); }, 60000))
        << "status line: " << session.capture("status.txt") << "messages: " << session.capture("messages.txt");
    ASSERT_TRUE(window.alive()) << window.log();
    EXPECT_EQ(session.capture("messages.txt"), "");
    struct stat picture {};
    EXPECT_EQ(stat((session.home + "/capture/main.png").c_str(), &picture), 0);
    EXPECT_GT(picture.st_size, 0);
    if (const char* shots = std::getenv("TARNWICK_SCREENSHOT_DIR"); shots != nullptr && *shots != '\0') {
        std::filesystem::copy_file(session.home + "/capture/main.png", std::string(shots) + "/main-connected.png",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_TRUE(ping(e2e::LAN_HOST)) << client_routes();
    e2e::Result status = cli_as(kMember, true, {"status"});
    EXPECT_NE(status.out.find("ends with the window that set it up"), std::string::npos) << status.out;

    // Log-out: the window closes as after Escape; the daemon ends the window's tunnel with it.
    ASSERT_TRUE(window.stop(SIGTERM, 30000)) << "the window did not end on SIGTERM";
    EXPECT_EQ(window.exit_code(), 0) << window.log();
    EXPECT_EQ(session.capture("messages.txt"), "");
    e2e::Process* gateway = find("gw");
    ASSERT_NE(gateway, nullptr);
    EXPECT_TRUE(gateway->wait_for("logout alice", 15000)) << gateway->log();
    EXPECT_TRUE(e2e::wait_until([&] { return host_view() == before; }, 15000)) << host_view();
}

// A Unix socket nobody but root may connect to, as the daemon's is to a user outside its group.
class ClosedSocket {
public:
    explicit ClosedSocket(const std::string& path) : path_(path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  chmod(path.c_str(), 0600) == 0 && listen(fd_, 4) == 0;
        EXPECT_TRUE(ok) << path;
    }
    ~ClosedSocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(ProgramAlone, WithoutAServiceItMayUseItSaysWhatToDo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the window as another user";
    if (access(capture_program().c_str(), X_OK) != 0) GTEST_SKIP() << capture_program() << " is missing";
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
    VirtualDisplay display;
    ASSERT_TRUE(display.up());
    netns_test::TempDir scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    ClosedSocket closed(scratch.file("closed.sock"));
    const struct {
        const char* what;
        std::string socket;
        const char* message;
    } cases[] = {
        {"no daemon", scratch.file("missing.sock"),
         "无法连接VPN服务(tarnwickd)! 请先启动服务: sudo systemctl start tarnwickd\n"},
        {"not in the group", scratch.file("closed.sock"),
         "无权使用VPN服务! 请将本用户加入tarnwick组(sudo adduser 用户名 tarnwick)，然后重新登录\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Auto-connect is stored: the one message says it all, no second one follows.
        Session session(scratch.file("session-" + std::to_string(++n)), kOutsider, "GW-NONE");
        e2e::Process window("window", scratch.file("window-" + std::to_string(n) + ".log"));
        ASSERT_TRUE(window.start(
            "", as_user(kOutsider, false, session.environment(display.name(), c.socket), {capture_program()})));
        EXPECT_TRUE(e2e::wait_until([&] { return !session.capture("messages.txt").empty() || !window.alive(); }, 30000));
        EXPECT_EQ(session.capture("messages.txt"), c.message) << window.log();
        EXPECT_TRUE(window.alive()) << "the box waits for the user";
        // The session ends while the box is up: the box and the window close.
        ASSERT_TRUE(window.stop(SIGTERM, 30000));
        EXPECT_EQ(window.exit_code(), 0) << window.log();
        EXPECT_EQ(session.capture("messages.txt"), c.message);
    }
}

}  // namespace
