// The `tarnwick` program, offscreen, observed only through what it shows: its test build
// `tarnwick-capture` (the same program with the capture hook, beside this test) writes its status
// line (status.txt) and a picture of the window (main.png) into TARNWICK_UI_CAPTURE at every
// change of the status line, and the text of every message box (messages.txt).
//
// In the namespace lab, settings stored for auto-connect bring it through the lab's rendezvous
// servers to the lab gateway ("连接成功! IP:… 网关:…"), the gateway's LAN answers through the
// tunnel, and the end of the session (SIGTERM, as at log-out) closes the window the way Escape
// does: the gateway sees the client log out and the client's namespace is as it was before.
// Without CAP_NET_ADMIN the program cannot open its adapter and says so.
//
// With TARNWICK_SCREENSHOT_DIR set, the picture of the connected window is kept there as
// main-connected.png (docs/screenshots).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/settings_store.h"
#include "testbed/e2e_lab.h"

namespace {

using e2e::bin_dir;
using e2e::env_or;
using e2e::lab_script;
using e2e::read_file;
using e2e::Result;
using e2e::sh;
using e2e::source_dir;

// Polls `condition` every 50 ms for at most `limit_ms`.
bool wait_until(const std::function<bool()>& condition, int limit_ms) {
    for (int waited = 0; waited <= limit_ms; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The program under test as a child of this process (so its exit status is ours to see), with
// a given environment and its output in a log file.
class Program {
public:
    ~Program() { kill_now(); }

    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int r = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) pid_ = 0;
        return r == 0;
    }
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            status_ = status;
            return false;
        }
        return true;
    }
    // Sends `sig` and waits up to limit_ms for the end; true when the program ended.
    bool stop(int sig, int limit_ms) {
        if (pid_ > 0) ::kill(pid_, sig);
        return wait_until([this] { return !alive(); }, limit_ms);
    }
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        status_ = status;
    }
    // Exit code of a program that ended normally, else -1.
    int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

private:
    pid_t pid_ = 0;
    int status_ = -1;
};

// A private directory for the program's state, settings, capture and session files.
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/tarnwick-ui-e2e-XXXXXX";
        if (mkdtemp(name) != nullptr) dir_ = name;
    }
    ~Scratch() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    std::string make_dir(const std::string& rel) const {
        std::string p = path(rel);
        ::mkdir(p.c_str(), 0700);
        return p;
    }
    bool ok() const { return !dir_.empty(); }

private:
    std::string dir_;
};

// The settings the window finds at start: gateway, account and password remembered, and
// auto-connect on, written through the program's own store; with a name, the saved gateway
// list holds that gateway too (the chooser shows it).
void store_auto_connect(const std::string& state_dir, const std::string& serial, const std::string& account,
                        const std::string& password, const std::string& gateway_name = "") {
    FileSettingsStore store(state_dir);
    store.Create();
    std::string list = gateway_name.empty() ? std::string(1, '\0')
                                    : serial + "|" + account + "|" + password + "|" + gateway_name + "\n" + '\0';
    const std::pair<const char*, std::string> values[] = {{"UUID", serial}, {"USER", account}, {"PASS", password},
                                                          {"SAVE", "1"},    {"AUTO", "1"},     {"DEFRT", "0"},
                                                          {"UUIDS", list}};
    for (const auto& [name, text] : values) ASSERT_TRUE(store.Write(name, text)) << name;
}

// What the program gets from its surroundings: offscreen Qt, its state, the lab's rendezvous
// host, and a session of its own (instance lock, start-at-login entry), all inside `scratch`.
std::vector<std::string> program_environment(const Scratch& scratch, const std::string& rendezvous) {
    std::string resolv = scratch.path("resolv.conf");
    std::ofstream(resolv) << "nameserver 127.0.0.1\n";
    return {
        "PATH=" + env_or("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
        "HOME=" + scratch.path(""),
        "LANG=C.UTF-8",
        "QT_QPA_PLATFORM=offscreen",
        "TARNWICK_STATE_DIR=" + scratch.path("state"),
        "TARNWICK_RESOLV_CONF=" + resolv,
        "TARNWICK_RENDEZVOUS_HOST=" + rendezvous,
        "TARNWICK_UI_CAPTURE=" + scratch.make_dir("capture"),
        "XDG_RUNTIME_DIR=" + scratch.make_dir("run"),
        "XDG_CONFIG_HOME=" + scratch.make_dir("config"),
    };
}

std::map<std::string, std::string> key_values(const std::string& text) {
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// The window program with the capture hook: built only for tests, beside the test programs.
std::string capture_program() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
    return dir.substr(0, dir.rfind('/') + 1) + "tarnwick-capture";
}

bool have_programs(std::initializer_list<const char*> names, std::string* missing) {
    for (const char* n : names) {
        if (access((bin_dir() + "/" + n).c_str(), X_OK) != 0) {
            *missing = bin_dir() + "/" + n;
            return false;
        }
    }
    if (access(capture_program().c_str(), X_OK) != 0) {
        *missing = capture_program();
        return false;
    }
    return true;
}

constexpr char kSerial[] = "GWUI01";
constexpr char kAccount[] = "alice";
constexpr char kPassword[] = "s3cret";
constexpr char kClientIp[] = "192.168.20.100";

// One lab run per test, owned by this process: a crashed test's run is swept by the next `up`.
class ProgramInLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        std::string missing;
        if (!have_programs({"tarnwick-rendezvous", "tarnwick-gateway"}, &missing)) {
            GTEST_SKIP() << missing << " is missing";
        }
        ASSERT_TRUE(scratch_.ok());
        run_ = "ui" + std::to_string(getpid());
        Result up = sh(lab("up") + " --owner " + std::to_string(getpid()) +
                       " --client-nat port-restricted-cone --gateway-nat full-cone");
        ASSERT_EQ(up.status, 0) << up.out;
        up_ = true;
        Result env = sh(lab("env"));
        ASSERT_EQ(env.status, 0) << env.out;
        env_ = key_values(env.out);
    }
    void TearDown() override {
        program_.kill_now();
        if (!up_) return;
        if (HasFailure()) {
            std::cerr << "--- program log\n" << read_file(scratch_.path("program.log")) << "--- gateway log\n"
                      << read_file(log_of("gw")) << "--- rv1 log\n" << read_file(log_of("rv1"));
        }
        Result down = sh(lab("down"));
        EXPECT_EQ(down.status, 0) << down.out;
    }

    std::string lab(const std::string& verb) const { return lab_script() + " " + verb + " --run " + run_; }
    std::string log_of(const std::string& name) { return env_["LAB_STATE"] + "/logs/" + name + ".log"; }
    Result in_client(const std::string& cmd) { return sh(lab("exec") + " cli " + cmd, 20); }

    // Both rendezvous servers (each advertising both) and the lab gateway with its TAP in the
    // LAN bridge, registered and online.
    void start_servers_and_gateway() {
        std::string bin = bin_dir();
        std::string both = env_["LAB_RV1"] + "|" + env_["LAB_RV2"];
        std::string accounts = scratch_.path("accounts");
        std::ofstream(accounts) << kAccount << ":" << kPassword << "\n";
        Result r = sh(lab("spawn") + " rv1 rv1 " + bin + "/tarnwick-rendezvous --bind " + env_["LAB_RV1"] +
                      " --advertise \"" + both + "\" >/dev/null && " + lab("spawn") + " rv2 rv2 " + bin +
                      "/tarnwick-rendezvous --bind " + env_["LAB_RV2"] + " --advertise \"" + both + "\" >/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        r = sh(lab("spawn") + " gw gw " + bin + "/tarnwick-gateway --server " + env_["LAB_RV1"] + ":8888 --serial " +
               kSerial + " --accounts " + accounts + " --bridge br0 --forward --client-ip " + kClientIp +
               " >/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(wait_until([&] { return read_file(log_of("gw")).find("online as") != std::string::npos; }, 20000))
            << "the gateway did not come online";
    }

    std::string capture(const std::string& name) { return read_file(scratch_.path("capture/" + name)); }

    Scratch scratch_;
    Program program_;
    std::string run_;
    bool up_ = false;
    std::map<std::string, std::string> env_;
};

TEST_F(ProgramInLab, AutoConnectsFromStoredSettingsAndRestoresTheHostWhenTheSessionEnds) {
    start_servers_and_gateway();
    if (HasFatalFailure()) return;
    // The client's namespace before the program: what the end of the session must leave.
    const std::string host_view = "sh -c \"ip -4 -o addr show; ip -4 route show table all\"";
    Result before = in_client(host_view);
    ASSERT_EQ(before.status, 0) << before.out;

    store_auto_connect(scratch_.path("state"), kSerial, kAccount, kPassword, "实验室网关");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(program_.start({"ip", "netns", "exec", env_["LAB_NS_CLI"], capture_program()},
                               program_environment(scratch_, env_["LAB_RV1"]), scratch_.path("program.log")));

    const std::string connected = std::string("连接成功! IP:") + kClientIp + " 网关:" + env_["LAB_LAN_GATEWAY"] + "\n";
    ASSERT_TRUE(wait_until([&] { return capture("status.txt") == connected || !program_.alive(); }, 45000))
        << "status line: " << capture("status.txt") << "messages: " << capture("messages.txt");
    ASSERT_EQ(capture("status.txt"), connected) << "the program ended early";
    EXPECT_EQ(capture("messages.txt"), "");
    struct stat picture {};
    EXPECT_EQ(stat(scratch_.path("capture/main.png").c_str(), &picture), 0);
    EXPECT_GT(picture.st_size, 0);
    // TARNWICK_SCREENSHOT_DIR=docs/screenshots keeps the picture of the connected window.
    if (const char* shots = std::getenv("TARNWICK_SCREENSHOT_DIR"); shots != nullptr && *shots != '\0') {
        std::filesystem::copy_file(scratch_.path("capture/main.png"), std::string(shots) + "/main-connected.png",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The tunnel carries traffic: the LAN host behind the gateway answers the client.
    bool answered = false;
    for (int i = 0; i < 5 && !answered; ++i) {
        answered = in_client("ping -c 1 -W 2 " + env_["LAB_LAN_HOST"]).status == 0;
    }
    EXPECT_TRUE(answered) << in_client(host_view).out;

    // Log-out: the window closes as after Escape, without the exit question.
    ASSERT_TRUE(program_.stop(SIGTERM, 30000)) << "the program did not end on SIGTERM";
    EXPECT_EQ(program_.exit_code(), 0);
    EXPECT_EQ(capture("messages.txt"), "");
    // It disconnected: the gateway sees the session closed at once, not after its keepalives
    // run out.
    EXPECT_TRUE(wait_until(
        [&] { return read_file(log_of("gw")).find(std::string("logout ") + kAccount) != std::string::npos; }, 10000));
    Result after = in_client(host_view);
    EXPECT_EQ(after.out, before.out);
}

TEST(ProgramAlone, WithoutNetworkAdministrationSaysTheAdapterCannotOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take the capability away";
    std::string missing;
    if (!have_programs({}, &missing)) GTEST_SKIP() << missing << " is missing";
    if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv and unshare (util-linux)";
    }
    Scratch scratch;
    ASSERT_TRUE(scratch.ok());
    store_auto_connect(scratch.path("state"), kSerial, kAccount, kPassword);
    if (HasFatalFailure()) return;
    // In a network namespace of its own (nothing it might send leaves it), as root without
    // CAP_NET_ADMIN.
    Program program;
    ASSERT_TRUE(program.start({"unshare", "--net", "--", "setpriv", "--inh-caps=-net_admin",
                               "--bounding-set=-net_admin", "--", capture_program()},
                              program_environment(scratch, "127.0.0.1"), scratch.path("program.log")));
    auto messages = [&] { return read_file(scratch.path("capture/messages.txt")); };
    EXPECT_TRUE(wait_until([&] { return !messages().empty() || !program.alive(); }, 20000));
    EXPECT_EQ(messages(), "无法打开网卡驱动!\n") << read_file(scratch.path("program.log"));
    EXPECT_TRUE(program.alive()) << "the box waits for the user";
    // The session ends while the box is up: the box and the window close, and the stored
    // auto-connect that would have followed the box does not run.
    ASSERT_TRUE(program.stop(SIGTERM, 20000));
    EXPECT_EQ(program.exit_code(), 0) << read_file(scratch.path("program.log"));
    EXPECT_EQ(messages(), "无法打开网卡驱动!\n");
}

}  // namespace
