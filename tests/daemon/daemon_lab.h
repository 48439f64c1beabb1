// tarnwickd in the namespace lab, run as its systemd unit runs it, and its clients run as
// unprivileged users, for the end-to-end tests of the daemon and of the window.
//
// systemd is not process 1 here, so the unit's own settings that a plain process can take are
// applied by hand from packaging/tarnwickd.service: its command line, the capability bounding
// set (and nothing inheritable), no new privileges, the supplementary group, the umask, and an
// environment of nothing but what the test must move (the state directory of the lab run).
// The users are numbers without names: setpriv gives a client its user, group and supplementary
// groups, with no capability at all.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/e2e_lab.h"

namespace daemon_lab {

constexpr gid_t kGroup = 54321;         // the daemon's group in the tests
constexpr uid_t kMember = 54322;        // users in it
constexpr uid_t kOtherMember = 54323;
constexpr uid_t kOutsider = 54324;      // a user outside it

// The settings of the unit's [Service] section, by key (the last one wins).
inline std::string unit_setting(const std::string& key) {
    std::ifstream in(e2e::source_dir() + "/packaging/tarnwickd.service");
    std::string line, value;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
    }
    return value;
}

inline std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The daemon's command as the unit runs it (the program from this build), with `extra`
// arguments and `env` ("NAME=value") as its whole environment.
inline std::vector<std::string> unit_command(const std::vector<std::string>& env,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> exec = words(unit_setting("ExecStart"));
    EXPECT_FALSE(exec.empty()) << "the unit has no ExecStart";
    if (exec.empty()) return {};
    exec[0] = e2e::bin_dir() + "/tarnwickd";
    // CAP_NET_ADMIN CAP_X -> +net_admin,+x
    std::string caps = "-all";
    for (std::string cap : words(unit_setting("CapabilityBoundingSet"))) {
        std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return std::tolower(c); });
        caps += ",+" + cap.substr(cap.rfind("cap_", 0) == 0 ? 4 : 0);
    }
    std::vector<std::string> command{"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    command.insert(command.end(), env.begin(), env.end());
    std::string umask = unit_setting("UMask");
    command.insert(command.end(), {"bash", "-c", "umask " + (umask.empty() ? "022" : umask) + "; exec \"$@\"", "--"});
    command.insert(command.end(), {"setpriv", "--inh-caps=-all", "--bounding-set=" + caps});
    if (unit_setting("NoNewPrivileges") == "yes") command.push_back("--no-new-privs");
    // SupplementaryGroups=tarnwick: the test's group stands in for it.
    if (!unit_setting("SupplementaryGroups").empty()) command.push_back("--groups=" + std::to_string(kGroup));
    command.push_back("--");
    command.insert(command.end(), exec.begin(), exec.end());
    command.insert(command.end(), extra.begin(), extra.end());
    return command;
}

// `command` as user `uid` (its own group; the daemon's group too when `member`), without any
// capability, with `env` as its whole environment.
inline std::vector<std::string> as_user(uid_t uid, bool member, const std::vector<std::string>& env,
                                        const std::vector<std::string>& command) {
    std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                 member ? "--groups=" + std::to_string(kGroup) : "--clear-groups",
                                 "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--",
                                 "env", "-i", "PATH=/usr/bin:/bin"};
    out.insert(out.end(), env.begin(), env.end());
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

// The capabilities a process has in effect (CapEff of its status), as a number.
inline unsigned long long effective_capabilities(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return ~0ull;
}

// A lab run with tarnwickd in the client's namespace.
class DaemonLabTest : public e2e::LabTest {
protected:
    void TearDown() override {
        // The daemon first and gently: it disconnects and restores the host.
        if (daemon_ != nullptr && daemon_->alive()) daemon_->stop(SIGTERM, 30000);
        e2e::LabTest::TearDown();
    }

    std::string socket() const { return dir() + "/daemon/run/control.sock"; }
    std::string state_dir() const { return dir() + "/daemon-state"; }

    // Starts tarnwickd (again, after a kill: the same state directory) and waits until it serves.
    e2e::Process& start_daemon(const std::string& name = "tarnwickd") {
        e2e::sh("mkdir -p '" + dir() + "/daemon' && chmod 0755 '" + dir() + "/daemon' && mkdir -p '" + state_dir() +
                "' && chmod 0700 '" + state_dir() + "'");
        e2e::Process& p = spawn(name, "cli",
                                unit_command({"TARNWICK_STATE_DIR=" + state_dir()},
                                             {"--socket", socket(), "--group", std::to_string(kGroup)}));
        EXPECT_TRUE(p.wait_for("serving " + socket(), 20000)) << p.log();
        daemon_ = &p;
        return p;
    }

    // A home of the user's own (0700) under the lab run, with a password file in it.
    std::string home(uid_t uid, const std::string& password = "secret") {
        std::string h = dir() + "/users/" + std::to_string(uid);
        e2e::sh("mkdir -p '" + h + "' && chmod 0755 '" + dir() + "/users'");
        e2e::write_file(h + "/password", password + "\n");
        e2e::sh("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + h + "' && chmod 0700 '" + h +
                "' && chmod 0600 '" + h + "/password'");
        return h;
    }

    // tarnwick-cli as user `uid`, talking to this run's daemon.
    e2e::Result cli_as(uid_t uid, bool member, const std::vector<std::string>& args, int limit_s = 120) {
        std::string h = home(uid);
        std::vector<std::string> command{e2e::bin_dir() + "/tarnwick-cli"};
        command.insert(command.end(), args.begin(), args.end());
        return e2e::run(as_user(uid, member,
                                {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config", "TARNWICK_CONTROL_SOCKET=" + socket()},
                                command),
                        limit_s);
    }

    // `tarnwick-cli up` to the lab gateway as the member, with its password file.
    e2e::Result up_as(uid_t uid, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"up", "--serial", e2e::SERIAL, "--account", "alice", "--password-file",
                                      home(uid) + "/password"};
        args.insert(args.end(), extra.begin(), extra.end());
        return cli_as(uid, true, args);
    }

    // What the end of the tunnel must give back: the client's addresses, every route, DNS.
    std::string host_view() {
        return exec("cli", "ip -4 -o addr show; ip -4 route show table all").out + client_resolv_conf();
    }

    e2e::Process* daemon_ = nullptr;
};

}  // namespace daemon_lab
