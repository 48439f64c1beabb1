// A host for tests: records every call in order, keeps an in-memory forward table, and plays
// the parts of the host that the logic depends on (the subnet route that appears with the
// adapter's address, an address that shows late, refusals, adapter frames).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/host/host.h"

class FakeHost : public HostInterface {
public:
    FakeHost();

    // --- what the test sets up ---
    std::string adapter_name = "tarnwick0";
    uint32_t adapter_index = 7;
    uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    int open_refusals = 0;            // adapter_open fails this many times before it succeeds
    bool adapters_need_driver = false; // adapter_open fails until load_driver was called
    bool mac_fails = false;
    // Like the kernel: setting the address makes the route to its subnet on the adapter (next
    // hop the address itself, this metric) while the media is connected.
    bool make_subnet_route = true;
    int32_t subnet_metric = 25;
    int address_late_checks = 0;      // first_address sees no address this many times
    bool list_fails = false;
    bool create_fails = false;
    bool add_via_fails_on_adapter = false;  // route_add_via refuses routes on the adapter
    bool add_via_fails_off_adapter = false;  // and routes on any other interface
    bool mtu_fails = false;
    bool address_fails = false;
    bool dns_fails = false;
    bool ipv6_block_fails = false;
    // The host's addresses outside the adapter, as address_list reports them (the adapter's own
    // address is added while it has one).
    std::vector<HostAddress> addresses;
    // Network changes: reported only while watchable and watched; route_lookup answers from the
    // table (a row without gateway, or marked on_link, shows next hop "0.0.0.0") only when
    // answers_lookups, and otherwise says it cannot (as a host without lookups).
    bool watchable = false;
    bool answers_lookups = false;
    std::deque<HostNetworkEvent> events;
    bool watching = false;
    // A change as the host would report it.
    void network_event(int32_t kind, uint32_t index);

    // --- what the test reads ---
    std::vector<HostRoute> table;
    std::string address, mask;        // the adapter's address, empty when none
    int32_t mtu = 0;
    int32_t media = 0;
    std::string dns;                  // DNS server set through set_dns, empty when none
    int ipv6_blocked = 0;
    std::atomic<bool> open{false};
    // Called with every recorded call as it is made (set it before the host is used).
    std::function<void(const std::string&)> on_call;

    // Adds a row as the host (not the program) would.
    void add_row(const char* dest, const char* mask, const char* next_hop, uint32_t index,
                 int32_t metric, int32_t on_link = 0);
    // Makes the adapter's subnet route now (when make_subnet_route was off).
    void add_subnet_route();
    // Rows matching dest (and, when given, the interface); for assertions.
    std::vector<HostRoute> rows_to(const char* dest, uint32_t index = 0) const;
    // A frame that the next adapter_read returns.
    void push_frame(std::vector<uint8_t> frame);
    // A frame with its virtio-net header, as an adapter with offloads hands it to
    // adapter_read_offload (a plain read drops one that asks to be cut).
    void push_frame(std::vector<uint8_t> frame, const VnetHeader& header);
    // Whether the adapter hands large frames (adapter_hands_large); off unless set.
    std::atomic<bool> hands_large{false};
    // Every call except the frame reads and writes, as "name arg arg ...", in call order.
    std::vector<std::string> calls() const;
    // Those whose text starts with prefix.
    std::vector<std::string> calls_starting(const std::string& prefix) const;
    // Frames given to adapter_write and adapter_write_joined, in order.
    std::vector<std::vector<uint8_t>> written() const;
    // The virtio-net header of each of them (plain for adapter_write).
    std::vector<VnetHeader> written_headers() const;
    // Whether the adapter takes joined frames (adapter_takes_joined); off unless set.
    std::atomic<bool> takes_joined{false};

    int adapter_open(HostAdapterInfo* out) override;
    int load_driver() override;
    void adapter_close() override;
    int adapter_read(uint8_t* buffer, int size) override;
    int adapter_read_queued(uint8_t* buffer, int size) override;
    int adapter_write(const uint8_t* buffer, int size) override;
    bool adapter_takes_joined() override { return takes_joined.load(); }
    bool adapter_hands_large() override { return hands_large.load(); }
    int adapter_read_offload(VnetHeader* header, uint8_t* buffer, int size, bool wait) override;
    int adapter_write_joined(const VnetHeader& header, const uint8_t* frame, int size) override;
    int adapter_get_mac(uint8_t out[6]) override;
    int adapter_set_media(int32_t connected) override;
    int set_mtu(uint32_t index, int32_t value) override;
    int set_address(uint32_t index, const char* ip, const char* mask_text) override;
    int first_address(uint32_t index, char out[16]) override;
    int address_list(std::vector<HostAddress>& out) override;
    int set_dns(uint32_t index, const char* server) override;
    int restore_dns(uint32_t index) override;
    int route_list(std::vector<HostRoute>& rows) override;
    int route_create(const HostRoute& row) override;
    int route_delete(const HostRoute& row) override;
    int route_add_via(const char* dest, const char* mask_text, const char* gateway,
                      uint32_t index) override;
    int set_ipv6_blocked(int blocked) override;
    void recover() override;
    int network_watch(int on) override;
    int network_events(HostNetworkEvent* out, int capacity) override;
    int route_lookup(const char* dest, HostPath* out) override;

private:
    const HostRoute* best_route(const char* to) const;
    void record(const std::string& call);
    void drop_subnet_route();
    bool driver_loaded_ = false;
    // The call log, the frames and the close are shared with the reader and writer threads;
    // the table and the settings belong to the one thread that runs the host logic.
    mutable std::mutex lock_;
    std::condition_variable frame_ready_;
    std::vector<std::string> calls_;
    std::deque<std::vector<uint8_t>> inbound_;
    std::deque<VnetHeader> inbound_headers_;  // one per inbound_ frame
    // Takes the next inbound frame (lock_ held): its length, 0 when none waits, -1 closed.
    int take_frame(uint8_t* buffer, int size, VnetHeader* header, std::unique_lock<std::mutex>& g,
                   bool wait);
    std::vector<std::vector<uint8_t>> written_;
    std::vector<VnetHeader> written_headers_;
    bool closed_ = false;
};
