// libFuzzer target: arbitrary bytes as a control-stream read and as a frame datagram from the
// gateway. Nothing may read or write outside the message, whatever its header claims.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/test_clock.h"
#include "tunnel/control.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/relay.h"

namespace {

// A host that accepts everything and shows the address it was given at once.
class NullHost : public HostInterface {
public:
    int adapter_open(HostAdapterInfo* out) override {
        std::memset(out, 0, sizeof *out);
        std::strcpy(out->name, "fuzz0");
        out->index = 3;
        return 0;
    }
    int load_driver() override { return 0; }
    void adapter_close() override {}
    int adapter_read(uint8_t*, int) override { return -1; }
    int adapter_write(const uint8_t* buffer, int size) override {
        // Touch every byte handed over, so a write past the message shows under ASan.
        uint8_t sum = 0;
        for (int i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + buffer[i]);
        last_sum = sum;
        return size;
    }
    int adapter_get_mac(uint8_t mac[6]) override {
        std::memset(mac, 2, 6);
        return 0;
    }
    int adapter_set_media(int32_t) override { return 0; }
    int set_mtu(uint32_t, int32_t) override { return 0; }
    int set_address(uint32_t, const char* ip, const char*) override {
        address = ip;
        return 0;
    }
    int first_address(uint32_t, char out[16]) override {
        std::strncpy(out, address.c_str(), 15);
        out[15] = '\0';
        return address.empty() ? 0 : 1;
    }
    int address_list(std::vector<HostAddress>& out) override {
        out.clear();
        return 0;
    }
    int set_dns(uint32_t, const char*) override { return 0; }
    int restore_dns(uint32_t) override { return 0; }
    int route_list(std::vector<HostRoute>& rows) override {
        rows.clear();
        return 0;
    }
    int route_create(const HostRoute&) override { return 0; }
    int route_delete(const HostRoute&) override { return 0; }
    int route_add_via(const char*, const char*, const char*, uint32_t) override { return 0; }
    int set_ipv6_blocked(int) override { return 0; }
    void recover() override {}

    std::string address;
    uint8_t last_sum = 0;
};

const TunnelPeer& quiet_peer() {
    static const TunnelPeer peer{
        [](const char*, uint16_t, const char*, const EngineCallbacks*) { return 0; },
        [] {},
        [] { return 1; },
        [](const char*) -> int32_t { return 1; },
        [](int32_t) {},
        [](int32_t, SessionInfo*) -> int32_t { return -1; },
        [](int32_t, void*, int32_t) -> int32_t { return 0; },
        [](int32_t, const void*, int32_t length) -> int32_t { return length; },
        [](int32_t, const void*, int32_t length) -> int32_t { return length; },
        [](char* buffer, int32_t) -> int32_t {
            buffer[0] = '\0';
            return 0;
        },
    };
    return peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ManualClock clock;  // the address wait of a configuration takes no real time
    static NullHost host;
    static auto state = std::make_unique<TunnelServiceState>();
    static bool opened = [] {
        time_source_install(&clock);
        return open_adapter(*state, host) == 0;
    }();
    (void)opened;
    if (size > TUNNEL_CONTROL_CAPACITY) return 0;
    state->session = 1;

    // Exactly sized copies: any access beyond the message is outside the allocation.
    std::vector<uint8_t> message(data, data + size);
    handle_control(*state, host, quiet_peer(), message.data(), static_cast<int>(size));
    std::vector<uint8_t> frame(data, data + size);
    relay_on_frame(*state, frame.data(), static_cast<int32_t>(size));
    for (int i = 0; i < state->route_count; ++i) {
        if (std::strlen(state->routes[i].dest) > 15 || std::strlen(state->routes[i].mask) > 15) {
            __builtin_trap();
        }
    }
    return 0;
}
