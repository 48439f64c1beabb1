// Running a test body inside a fresh network namespace of its own.
//
// The body runs in a forked child that unshares its network namespace: the namespace has no
// name that could clash and cannot outlive the test, because it goes away with the last
// process in it, however the test ends. The child's failures print as usual and its exit
// status carries them back to the parent.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace netns_test {

constexpr int kSkipped = 77;

// Waits for a child at most `timeout`; kills it when it takes longer. Its exit code, or -1.
inline int wait_child(pid_t pid, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child " << pid << " did not end in time";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs a shell command line (test set-up and inspection with the host's own tools) and
// returns what it printed.
inline std::string sh(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Lines of `text` that contain `part`.
inline int count_lines(const std::string& text, const std::string& part) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += contains(line, part) ? 1 : 0;
    return n;
}

inline void in_fresh_netns(const std::function<void()>& body,
                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(kSkipped);
        sh("ip link set lo up");
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int code = wait_child(pid, timeout);
    if (code == kSkipped) GTEST_SKIP() << "cannot create a network namespace here";
    EXPECT_EQ(code, 0) << "the test body failed in its namespace (see above)";
}

// A directory of its own for a test, removed at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/tarnwick-host-test.XXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path, bool* exists = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (exists) *exists = static_cast<bool>(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace netns_test
