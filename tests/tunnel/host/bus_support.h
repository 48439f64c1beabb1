// D-Bus for tests: a message bus of a test's own and the loop of a stand-in service on it.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "netns_support.h"

extern char** environ;

namespace netns_test {

// A D-Bus message bus of a test's own (dbus-daemon) with its socket in `dir`: anyone may own
// any name and call anything on it. Stopped at the end of the test.
class PrivateBus {
public:
    explicit PrivateBus(const TempDir& dir) {
        std::string socket = dir.file("bus");
        write_file(dir.file("bus.conf"),
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>custom</type><listen>unix:path=" + socket + "</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                   "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                   "</policy></busconfig>\n");
        std::string config = "--config-file=" + dir.file("bus.conf");
        const char* argv[] = {"dbus-daemon", "--nofork", config.c_str(), nullptr};
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            pid_ = 0;
            return;
        }
        struct stat st {};
        for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i) usleep(10000);
        address_ = "unix:path=" + socket;
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_child(pid_, std::chrono::seconds(10));
        }
    }
    bool up() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = 0;
    std::string address_;
};

// Serves one sd-bus connection on a thread of its own, so a stand-in service answers while
// the test's thread waits for the code under test. Stop (or the destructor) ends it; the
// connection stays the caller's.
class BusThread {
public:
    void Start(sd_bus* bus) {
        thread_ = std::thread([this, bus] {
            while (!stop_) {
                int r = sd_bus_process(bus, nullptr);
                if (r > 0) continue;
                if (r < 0) break;
                sd_bus_wait(bus, 50'000);
            }
        });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ~BusThread() { Stop(); }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace netns_test
