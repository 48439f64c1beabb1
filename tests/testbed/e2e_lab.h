// End-to-end runs in the namespace lab (testbed/lab/lab.sh) for the *_e2e_test programs: every
// test brings up a lab run of its own (its id holds the test process's pid), starts the lab's
// two rendezvous servers, the lab gateway and tarnwick-cli inside it as they would run on real
// machines, and always tears the run down, also after a failed assertion. A run whose test
// process died is swept by the next lab that comes up. When a test fails, the logs of every
// process it started are printed before the teardown removes them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// Lab addresses (testbed/lab/README.md).
constexpr const char* RV1 = "198.51.100.10";
constexpr const char* RV2 = "203.0.113.10";
constexpr const char* LAN_HOST = "192.168.20.10";
constexpr const char* LAN_GATEWAY = "192.168.20.1";
constexpr const char* SERIAL = "GW-E2E-0001";
constexpr const char* RENDEZVOUS_NAME = "rendezvous.tarnwick.net";  // rv1 in the lab's hosts files

inline std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}
inline std::string source_dir() { return env_or("TARNWICK_SOURCE_DIR", "."); }
inline std::string bin_dir() { return env_or("TARNWICK_BIN_DIR", source_dir() + "/build/bin"); }
inline std::string lab_script() { return source_dir() + "/testbed/lab/lab.sh"; }

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

inline bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Network namespaces belong to threads: the calling thread joins the lab node's namespace `ns`
// (a full name, LabTest::ns). Only threads made for it may: the lab's teardown stops every
// process whose main thread is in one of the run's namespaces. Sockets made there stay there.
inline bool enter(const std::string& ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

struct Result {
    int status = -1;  // exit status; -1 when killed or not started
    std::string out;  // stdout and stderr
};

// Runs a program (no shell), killed when it takes longer than limit_s seconds.
inline Result run(const std::vector<std::string>& args, int limit_s = 60) {
    std::vector<std::string> full{"timeout", "-k", "5", std::to_string(limit_s)};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Result r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) r.out.append(buf, static_cast<size_t>(n));
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(fds[0]);
    return r;
}

inline Result sh(const std::string& script, int limit_s = 60) { return run({"bash", "-c", script}, limit_s); }

// A program running inside one of the lab's namespaces (or, with no namespace named, in the
// test's own), its output going to a log file.
class Process {
public:
    Process(std::string name, std::string log_path) : name_(std::move(name)), log_(std::move(log_path)) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { kill_now(); }

    bool start(const std::string& ns, const std::vector<std::string>& command,
               const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> args;
        if (!ns.empty()) args = {"ip", "netns", "exec", ns};
        args.insert(args.end(), command.begin(), command.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env_text(extra_env);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        return true;
    }
    bool wait_exit(int timeout_ms) {
        return wait_until([this] { return !alive(); }, timeout_ms);
    }
    // Sends sig and waits up to timeout_ms for the process to end; true when it did.
    bool stop(int sig, int timeout_ms) {
        if (pid_ > 0) ::kill(pid_, sig);
        return wait_exit(timeout_ms);
    }
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }
    int exit_code() const { return exit_code_; }
    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }
    std::string log() const { return read_file(log_); }
    int count(const std::string& text) const { return count_of(log(), text); }
    // Waits until `text` has appeared `times` times in the log.
    bool wait_for(const std::string& text, int timeout_ms, int times = 1) {
        return wait_until([&] { return count(text) >= times; }, timeout_ms);
    }

private:
    std::string name_;
    std::string log_;
    pid_t pid_ = 0;
    int exit_code_ = -1;
};

// Window texts the tests look for.
constexpr const char* CONNECTED = "连接成功! IP:";
constexpr const char* LOST = "连接中断，稍候重连!";

// One lab run with the lab's servers, gateway and clients.
class LabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        for (const char* program : {"tarnwick-cli", "tarnwick-gateway", "tarnwick-rendezvous"}) {
            if (access((bin_dir() + "/" + program).c_str(), X_OK) != 0)
                GTEST_SKIP() << bin_dir() << "/" << program << " is missing";
        }
        static int serial = 0;
        run_ = "e" + std::to_string(getpid()) + "n" + std::to_string(++serial);
    }

    void TearDown() override {
        if (HasFailure() || std::getenv("TARNWICK_E2E_LOGS")) dump_logs();
        // Clients first and gently: each restores its host and says goodbye to the gateway.
        for (auto& p : processes_) {
            if (p->name().rfind("cli", 0) == 0 && p->alive()) p->stop(SIGTERM, 5000);
        }
        for (auto& p : processes_) p->kill_now();
        if (up_) {
            Result down = run({lab_script(), "down", "--run", run_});
            EXPECT_EQ(down.status, 0) << down.out;
            // `ip netns list` complains on stderr about namespaces another run removes meanwhile.
            Result left = sh("ip netns list 2>/dev/null | grep -c '^twl" + run_ + "-'; ls -d /etc/netns/twl" + run_ +
                             "-* /run/tarnwick-lab/" + run_ + " 2>/dev/null | wc -l");
            EXPECT_EQ(left.out, "0\n0\n") << "left behind by lab run " << run_;
        }
        processes_.clear();
    }

    // Brings the run up with the two NAT kinds and starts both rendezvous servers (with the
    // extra arguments given).
    // lab_extra: further options of lab.sh up (--second-uplink).
    void up(const std::string& client_nat, const std::string& gateway_nat,
            const std::vector<std::string>& rendezvous_extra = {},
            const std::vector<std::string>& lab_extra = {}) {
        std::vector<std::string> command{lab_script(), "up", "--run", run_, "--owner", std::to_string(getpid()),
                                         "--client-nat", client_nat, "--gateway-nat", gateway_nat};
        command.insert(command.end(), lab_extra.begin(), lab_extra.end());
        Result r = run(command);
        ASSERT_EQ(r.status, 0) << r.out;
        up_ = true;
        write_file(dir() + "/accounts", "alice:secret\nbob:hunter2\n");
        start_rendezvous("", rendezvous_extra);
    }

    std::string ns(const std::string& node) const { return "twl" + run_ + "-" + node; }
    std::string dir() const { return "/run/tarnwick-lab/" + run_; }

    Process& spawn(const std::string& name, const std::string& node, const std::vector<std::string>& command,
                   const std::vector<std::string>& env = {}) {
        processes_.push_back(std::make_unique<Process>(name, dir() + "/logs/" + name + ".log"));
        Process& p = *processes_.back();
        EXPECT_TRUE(p.start(ns(node), command, env)) << name;
        return p;
    }
    Process* find(const std::string& name) {
        for (auto& p : processes_)
            if (p->name() == name) return p.get();
        return nullptr;
    }

    // Both servers list both addresses, so the engines find a second server for their NAT test.
    void start_rendezvous(const std::string& suffix = "", const std::vector<std::string>& extra = {}) {
        for (auto [node, address] : {std::pair{"rv1", RV1}, std::pair{"rv2", RV2}}) {
            std::vector<std::string> command{bin_dir() + "/tarnwick-rendezvous", "--bind", address, "--advertise",
                                             std::string(RV1) + "|" + RV2, "--verbose"};
            command.insert(command.end(), extra.begin(), extra.end());
            Process& p = spawn(node + suffix, node, command);
            ASSERT_TRUE(p.wait_for("serving", 5000)) << p.log();
        }
    }

    std::vector<std::string> scale_args() const {
        if (time_scale_ == 1.0) return {};
        return {"--time-scale", std::to_string(time_scale_)};
    }

    // The lab gateway with the tunnel side, bridged into the LAN and forwarding.
    Process& start_gateway(const std::string& name = "gw", const std::vector<std::string>& extra = {},
                           const std::string& serial = SERIAL) {
        std::vector<std::string> command{bin_dir() + "/tarnwick-gateway", "--server", RV1, "--serial", serial,
                                         "--accounts", dir() + "/accounts", "--bridge", "br0", "--forward",
                                         "--verbose"};
        command.insert(command.end(), extra.begin(), extra.end());
        for (auto& a : scale_args()) command.push_back(a);
        Process& p = spawn(name, "gw", command);
        EXPECT_TRUE(p.wait_for("online as", 20000)) << p.log();
        return p;
    }

    // tarnwick-cli connect in the client's namespace, with a host journal of its own. The
    // rendezvous server is given by the name the lab's hosts file maps to rv1.
    Process& start_client(const std::string& name = "cli", const std::string& account = "alice",
                          const std::string& password = "secret", const std::vector<std::string>& extra = {},
                          const std::string& serial = SERIAL) {
        std::string state = dir() + "/" + name + "-state";
        sh("mkdir -p '" + state + "'");
        std::vector<std::string> command{bin_dir() + "/tarnwick-cli", "connect", "--server", RENDEZVOUS_NAME,
                                         "--serial", serial, "--account", account};
        command.insert(command.end(), extra.begin(), extra.end());
        for (auto& a : scale_args()) command.push_back(a);
        return spawn(name, "cli", command, {"TARNWICK_STATE_DIR=" + state, "TARNWICK_PASSWORD=" + password});
    }

    // Starts the client and waits until it is connected and the LAN host answers.
    Process& connect_client(const std::vector<std::string>& extra = {}) {
        Process& client = start_client("cli", "alice", "secret", extra);
        EXPECT_TRUE(client.wait_for(CONNECTED, 30000)) << client.log();
        EXPECT_TRUE(ping(LAN_HOST)) << client_routes();
        return client;
    }
    // Runs a shell command inside a node.
    Result exec(const std::string& node, const std::string& command, int limit_s = 60) {
        return run({"ip", "netns", "exec", ns(node), "bash", "-c", command}, limit_s);
    }

    // A few pings from the client: the first may wait for the ARP exchange through the tunnel.
    bool ping(const std::string& address, int tries = 5) {
        for (int i = 0; i < tries; ++i) {
            if (exec("cli", "ping -c 1 -W 2 " + address).status == 0) return true;
        }
        return false;
    }

    std::string client_routes() { return exec("cli", "ip -4 route show").out; }

    // The gateway hides its clients behind its own address when it forwards out of its LAN, as a
    // VPN gateway that carries its clients' internet traffic does.
    void masquerade_at_gateway() {
        Result nat = exec("gw",
                          "nft add table ip e2e && nft add chain ip e2e post '{ type nat hook postrouting priority "
                          "srcnat; }' && nft add rule ip e2e post oifname eth0 masquerade");
        ASSERT_EQ(nat.status, 0) << nat.out;
    }
    std::string client_resolv_conf() { return read_file("/etc/netns/" + ns("cli") + "/resolv.conf"); }

    void dump_logs() {
        for (auto& p : processes_) {
            std::string text = p->log();
            if (text.size() > 6000) text = "...\n" + text.substr(text.size() - 6000);
            std::printf("----- log of %s (lab run %s)\n%s\n", p->name().c_str(), run_.c_str(), text.c_str());
        }
    }

    std::string run_;
    bool up_ = false;
    double time_scale_ = 1.0;
    std::vector<std::unique_ptr<Process>> processes_;
};

}  // namespace e2e
