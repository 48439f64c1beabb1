// Lab programs (tarnwick-rendezvous, tarnwick-gateway) as child processes of a test, inside a
// private network namespace of the test process, so that everything they and the engine under
// test send stays on that namespace's loopback.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lab {

// Moves the process into a network namespace of its own (anonymous: it ends with the last
// process in it) with loopback up. Once per process; false when the host does not allow it.
inline bool private_network(std::string* why) {
    static int state = 0;  // 0 not tried, 1 done, -1 failed
    static std::string reason;
    if (state == 0) {
        state = -1;
        if (unshare(CLONE_NEWNET) != 0) {
            reason = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        } else {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq ifr{};
            strcpy(ifr.ifr_name, "lo");
            if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
                ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
                if (ioctl(s, SIOCSIFFLAGS, &ifr) == 0) state = 1;
            }
            if (state != 1) reason = std::string("loopback up: ") + strerror(errno);
            if (s >= 0) close(s);
        }
    }
    if (why) *why = reason;
    return state == 1;
}

inline std::string bin_dir() {
    const char* dir = getenv("TARNWICK_BIN_DIR");
    return dir ? dir : "build/bin";
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process whose stdout and stderr go to a log file.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { kill_now(); }

    // program: a lab program's name in bin_dir(), or a path. extra_env: "NAME=value" entries
    // added to the environment.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {}) {
        char name[] = "/tmp/tarnwick-lab-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return false;
        close(fd);
        log_ = name;
        std::vector<char*> argv;
        std::string path = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, name, O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int r = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) pid_ = 0;
        return r == 0;
    }
    // Waits up to timeout_ms for `text` to appear in the log.
    bool wait_for(const std::string& text, int timeout_ms) {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (log().find(text) != std::string::npos) return true;
            if (!alive()) return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool alive() {
        if (pid_ <= 0) return false;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            exit_status_ = status;
            return false;
        }
        return true;
    }
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Stops the process and returns once every one of its threads has stopped: kill() only
    // queues SIGSTOP, and a datagram arriving meanwhile could still be answered.
    void pause() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGSTOP);
        int status;
        if (waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) {
            pid_ = 0;
            exit_status_ = status;
        }
    }
    // Sends sig and waits up to timeout_ms for the process to end; true when it did.
    bool stop(int sig, int timeout_ms) {
        signal(sig);
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            if (!alive()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        if (!log_.empty()) {
            unlink(log_.c_str());
            log_.clear();
        }
    }
    std::string log() const { return log_.empty() ? "" : read_file(log_); }
    int exit_status() const { return exit_status_; }

private:
    pid_t pid_ = 0;
    int exit_status_ = -1;
    std::string log_;
};

}  // namespace lab
