// DNS through systemd-resolved's D-Bus interface: a private bus with a stand-in for resolved
// that records the calls it gets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bus_support.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/host/linux/linux_host.h"

extern char** environ;

using namespace netns_test;

namespace {

// Copies text into a fixed char field; snprintf cuts an overlong text at size - 1 and terminates
// it, so the field never overflows.
void set(char* field, size_t size, const char* text) { snprintf(field, size, "%s", text); }
// Takes sizeof of the field itself, so it works only on char arrays; on a pointer, sizeof would
// give the pointer's size.
#define SET(field, text) set(field, sizeof field, text)

// Answers resolved's four link calls and records them.
class FakeResolved {
public:
    // Connects to whatever DBUS_SYSTEM_BUS_ADDRESS names, exports the vtable at the resolve1
    // object path, then takes the well-known name, so a caller that finds the name also finds the
    // methods. The loop thread starts last. Any failing step returns false at once.
    bool start() {
        if (sd_bus_open_system(&bus_) < 0) return false;
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                                     "org.freedesktop.resolve1.Manager", kVtable, this) < 0) {
            return false;
        }
        if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return false;
        loop_.Start(bus_);
        return true;
    }
    // Stops the loop before the bus is flushed and released, so no handler runs on a bus that is
    // going away.
    ~FakeResolved() {
        loop_.Stop();
        sd_bus_flush_close_unref(bus_);
    }
    // Returns a copy taken under the lock, because the handlers append from the loop thread while
    // the test reads.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }

private:
    // Runs on the loop thread, from each handler, after the whole message has been read.
    void record(std::string call) {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(std::move(call));
    }
    // Gets the object back from the userdata pointer given to sd_bus_add_object_vtable.
    static FakeResolved* self(void* userdata) { return static_cast<FakeResolved*>(userdata); }

    static int set_dns(sd_bus_message* m, void* userdata, sd_bus_error*) {
        int32_t index = 0;
        sd_bus_message_read(m, "i", &index);
        std::string call = "SetLinkDNS " + std::to_string(index);
        sd_bus_message_enter_container(m, 'a', "(iay)");
        // Entering the next struct returns 0 at the end of the array, which ends the loop.
        while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
            int32_t family = 0;
            const void* data = nullptr;
            size_t size = 0;
            sd_bus_message_read(m, "i", &family);
            sd_bus_message_read_array(m, 'y', &data, &size);
            char text[INET6_ADDRSTRLEN] = "?";
            if (family == AF_INET && size == 4) inet_ntop(AF_INET, data, text, sizeof text);
            call += " " + std::string(text);
            // Each struct must be left before the next one can be entered.
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        self(userdata)->record(call);
        return sd_bus_reply_method_return(m, "");
    }
    // Reads ia(sb) and records each domain as name:route when its route-only flag is set, else as
    // name:search. The test expects the single entry "~.:route".
    static int set_domains(sd_bus_message* m, void* userdata, sd_bus_error*) {
        int32_t index = 0;
        sd_bus_message_read(m, "i", &index);
        std::string call = "SetLinkDomains " + std::to_string(index);
        sd_bus_message_enter_container(m, 'a', "(sb)");
        const char* name = nullptr;
        int route_only = 0;
        // Reads a whole struct in one call; the call returns 0 once the array is used up.
        while (sd_bus_message_read(m, "(sb)", &name, &route_only) > 0) {
            call += std::string(" ") + name + (route_only ? ":route" : ":search");
        }
        sd_bus_message_exit_container(m);
        self(userdata)->record(call);
        return sd_bus_reply_method_return(m, "");
    }
    // Reads ib: the link index and the boolean as an int, recorded as 0 or 1.
    static int set_default_route(sd_bus_message* m, void* userdata, sd_bus_error*) {
        int32_t index = 0;
        int flag = 0;
        sd_bus_message_read(m, "ib", &index, &flag);
        self(userdata)->record("SetLinkDefaultRoute " + std::to_string(index) + " " + std::to_string(flag));
        return sd_bus_reply_method_return(m, "");
    }
    static int revert(sd_bus_message* m, void* userdata, sd_bus_error*) {
        int32_t index = 0;
        sd_bus_message_read(m, "i", &index);
        self(userdata)->record("RevertLink " + std::to_string(index));
        return sd_bus_reply_method_return(m, "");
    }

    static const sd_bus_vtable kVtable[];
    sd_bus* bus_ = nullptr;
    BusThread loop_;
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// Each signature must match what its handler reads. All four methods reply with no values.
const sd_bus_vtable FakeResolved::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", FakeResolved::set_dns, 0),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", FakeResolved::set_domains, 0),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", FakeResolved::set_default_route, 0),
    SD_BUS_METHOD("RevertLink", "i", "", FakeResolved::revert, 0),
    SD_BUS_VTABLE_END};

// Checks the resolved mode. DNS is set on the adapter's link only, every name is routed to it with
// "~.", and that link becomes DNS default route. resolv.conf is left as it was, and restore sends
// one RevertLink.
TEST(DnsResolvedNetns, PerLinkDnsForAllNamesAndRevertOnRestore) {
    in_fresh_netns([] {
        TempDir dir;
        PrivateBus bus(dir);
        if (!bus.up()) GTEST_SKIP() << "no dbus-daemon";
        // Overwrites any inherited value, so that sd_bus_open_system in start() reaches the
        // private bus.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);  // this child only
        FakeResolved resolved;
        ASSERT_TRUE(resolved.start());

        LinuxHostOptions o;
        o.state_dir = dir.file("state");
        o.resolv_conf = dir.file("resolv.conf");
        o.dns = LinuxHostOptions::Dns::resolved;
        write_file(o.resolv_conf, "nameserver 127.0.0.53\n");
        LinuxHost host(o);
        auto st = std::make_unique<TunnelServiceState>();
        TunnelServiceState& s = *st;
        ASSERT_EQ(open_adapter(s, host), 0);
        s.mtu = 1400;
        SET(s.local_ip, "10.8.0.2");
        SET(s.local_mask, "255.255.255.0");
        SET(s.tunnel_gateway, "10.8.0.1");
        s.default_route = 1;
        configure_host(s, host, 0);
        std::string i = std::to_string(s.adapter_index);
        // Compares whole vectors, so an extra, missing or reordered call fails the check.
        EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"SetLinkDNS " + i + " 10.8.0.1",
                                                              "SetLinkDomains " + i + " ~.:route",
                                                              "SetLinkDefaultRoute " + i + " 1"}));
        EXPECT_EQ(read_file(o.resolv_conf), "nameserver 127.0.0.53\n");  // resolved's file stays

        restore_host(s, host);
        auto calls = resolved.calls();
        // Restore adds exactly one call after the three made by configure_host.
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[3], "RevertLink " + i);
        // The state directory is either gone or empty, so no record of undo work remains.
        EXPECT_FALSE(std::filesystem::exists(dir.file("state")) &&
                     !std::filesystem::is_empty(dir.file("state")));
        close_adapter(s);
    });
}

}  // namespace
