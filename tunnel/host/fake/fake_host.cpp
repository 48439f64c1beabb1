/*
 * Plays the host for tests: most host calls first pass their text to on_call, then go into the
 * locked call log, and then act on in-memory state (the forward table, the adapter's address and
 * mask, MTU, DNS, media). Frames the test pushes wait in inbound_ beside their headers, and
 * take_frame serves all three read methods from them under lock_. Writes collect in written_
 * beside their headers. Setting the address or connecting the media remakes the adapter's subnet
 * route the way the kernel does. best_route's longest-prefix choice serves both route_add_via with
 * index 0 and route_lookup.
 */
#include "tunnel/host/fake/fake_host.h"
#include "base/runtime.h"

#include "platform/socket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {


uint32_t value_of(const char* text) { return ntohl(inet_addr(text)); }

std::string text_of(uint32_t value) {
    in_addr a{};
    a.s_addr = htonl(value);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Compares every field except on_link, so two rows that differ only there count as one.
// route_create, route_delete and route_add_via use it to find duplicates.
bool same_row(const HostRoute& a, const HostRoute& b) {
    return strcmp(a.dest, b.dest) == 0 && strcmp(a.mask, b.mask) == 0 &&
           strcmp(a.next_hop, b.next_hop) == 0 && a.if_index == b.if_index &&
           a.metric == b.metric;
}

std::string row_text(const HostRoute& r) {
    return std::string(r.dest) + "/" + r.mask + " via " + r.next_hop + " if " +
           std::to_string(r.if_index) + " metric " + std::to_string(r.metric);
}

}  // namespace

FakeHost::FakeHost() = default;

// on_call runs before lock_ is taken, so a callback that calls calls() does not deadlock on the
// non-recursive mutex.
void FakeHost::record(const std::string& call) {
    if (on_call) on_call(call);
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(call);
}

// Returns a copy taken under the lock, so the caller can iterate over it while the reader and
// writer threads keep recording.
std::vector<std::string> FakeHost::calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}

// Matches by text prefix; an empty prefix matches every call.
std::vector<std::string> FakeHost::calls_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
        if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    }
    return out;
}

std::vector<std::vector<uint8_t>> FakeHost::written() const {
    std::lock_guard<std::mutex> g(lock_);
    return written_;
}

// Not recorded: the row appears the way a host-made row would, without a call.
void FakeHost::add_row(const char* dest, const char* mask_text, const char* next_hop,
                       uint32_t index, int32_t metric, int32_t on_link) {
    HostRoute r{};
    copy_text(r.dest, dest);
    copy_text(r.mask, mask_text);
    copy_text(r.next_hop, next_hop);
    r.if_index = index;
    r.metric = metric;
    r.on_link = on_link;
    table.push_back(r);
}

void FakeHost::add_subnet_route() {
    if (address.empty()) return;
    std::string network = text_of(value_of(address.c_str()) & value_of(mask.c_str()));
    add_row(network.c_str(), mask.c_str(), address.c_str(), adapter_index, subnet_metric, 1);
}

// Removes only the on-link rows on the adapter whose next hop is the current address. Routes
// through gateways on the adapter stay. Because it matches the current address, it must run before
// that address is replaced.
void FakeHost::drop_subnet_route() {
    table.erase(std::remove_if(table.begin(), table.end(),
                               [&](const HostRoute& r) {
                                   return r.if_index == adapter_index && r.on_link &&
                                          address == r.next_hop;
                               }),
                table.end());
}

// Index 0 means any interface. Only the destination is compared, not the mask.
std::vector<HostRoute> FakeHost::rows_to(const char* dest, uint32_t index) const {
    std::vector<HostRoute> out;
    for (const HostRoute& r : table) {
        if (strcmp(r.dest, dest) == 0 && (index == 0 || r.if_index == index)) out.push_back(r);
    }
    return out;
}

void FakeHost::push_frame(std::vector<uint8_t> frame) { push_frame(std::move(frame), VnetHeader{}); }

// Headers and frames are pushed together, so the fronts of both deques always belong to one frame.
// notify_all wakes a reader blocked in take_frame.
void FakeHost::push_frame(std::vector<uint8_t> frame, const VnetHeader& header) {
    std::lock_guard<std::mutex> g(lock_);
    inbound_.push_back(std::move(frame));
    inbound_headers_.push_back(header);
    frame_ready_.notify_all();
}

// The missing driver is checked first, then refusals are counted down; a failure leaves out
// untouched. Clearing closed_ under the lock lets reads work again after an earlier close.
int FakeHost::adapter_open(HostAdapterInfo* out) {
    record("adapter_open");
    if (adapters_need_driver && !driver_loaded_) return -1;
    if (open_refusals > 0) {
        --open_refusals;
        return -1;
    }
    snprintf(out->name, sizeof out->name, "%s", adapter_name.c_str());
    out->index = adapter_index;
    {
        std::lock_guard<std::mutex> g(lock_);
        closed_ = false;
    }
    open = true;
    return 0;
}

int FakeHost::load_driver() {
    record("load_driver");
    driver_loaded_ = true;
    return 0;
}

// A blocked reader wakes, sees closed_ and returns -1. Frames still queued stay in inbound_, but
// every read returns -1 until the next open.
void FakeHost::adapter_close() {
    record("adapter_close");
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
    open = false;
    frame_ready_.notify_all();
}

// Closure wins over frames that are waiting. A frame larger than size is cut to size and the rest
// is lost, for example a 1514-byte frame read into 1500 bytes returns 1500.
int FakeHost::take_frame(uint8_t* buffer, int size, VnetHeader* header,
                         std::unique_lock<std::mutex>& g, bool wait) {
    for (;;) {
        // The predicate form keeps a spurious wakeup from returning early.
        if (wait) frame_ready_.wait(g, [&] { return closed_ || !inbound_.empty(); });
        if (closed_) return -1;
        if (inbound_.empty()) return 0;
        std::vector<uint8_t> frame = std::move(inbound_.front());
        VnetHeader h = inbound_headers_.front();
        inbound_.pop_front();
        inbound_headers_.pop_front();
        if (h.gso_type != 0 && header == nullptr) continue;  // a plain read cannot take it
        if (header) *header = h;
        int n = std::min<int>(size, static_cast<int>(frame.size()));
        memcpy(buffer, frame.data(), n);
        return n;
    }
}

int FakeHost::adapter_read(uint8_t* buffer, int size) {
    std::unique_lock<std::mutex> g(lock_);
    return take_frame(buffer, size, nullptr, g, true);
}

int FakeHost::adapter_read_queued(uint8_t* buffer, int size) {
    std::unique_lock<std::mutex> g(lock_);
    return take_frame(buffer, size, nullptr, g, false);
}

// Passing the header keeps frames whose gso_type asks for cutting; the plain reads above skip
// them.
int FakeHost::adapter_read_offload(VnetHeader* header, uint8_t* buffer, int size, bool wait) {
    std::unique_lock<std::mutex> g(lock_);
    return take_frame(buffer, size, header, g, wait);
}

int FakeHost::adapter_write(const uint8_t* buffer, int size) {
    return adapter_write_joined(VnetHeader{}, buffer, size);
}

// A negative size is refused. A size of 0 is stored as an empty frame. Writes are not recorded in
// calls().
int FakeHost::adapter_write_joined(const VnetHeader& header, const uint8_t* frame, int size) {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_ || size < 0) return -1;
    written_.emplace_back(frame, frame + size);
    written_headers_.push_back(header);
    return size;
}

std::vector<VnetHeader> FakeHost::written_headers() const {
    std::lock_guard<std::mutex> g(lock_);
    return written_headers_;
}

int FakeHost::adapter_get_mac(uint8_t out[6]) {
    record("adapter_get_mac");
    if (mac_fails) return -1;
    memcpy(out, mac, 6);
    return 0;
}

// Disconnecting removes every row on the adapter, including routes added through it, but
// reconnecting brings back only the subnet route. Dropping before adding keeps a single subnet row
// when the media is set to 1 twice.
int FakeHost::adapter_set_media(int32_t connected) {
    record("adapter_set_media " + std::to_string(connected));
    media = connected;
    // Like the kernel: routes on a disconnected adapter go, the subnet route comes back with
    // the media.
    if (connected == 0) {
        table.erase(std::remove_if(table.begin(), table.end(),
                                   [&](const HostRoute& r) { return r.if_index == adapter_index; }),
                    table.end());
    } else if (make_subnet_route) {
        drop_subnet_route();
        add_subnet_route();
    }
    return 0;
}

// The index is ignored. On failure the call is still recorded and mtu keeps its old value.
int FakeHost::set_mtu(uint32_t index, int32_t value) {
    record("set_mtu " + std::to_string(index) + " " + std::to_string(value));
    if (mtu_fails) return -1;
    mtu = value;
    return 0;
}

// The old subnet route goes before the address changes, because drop_subnet_route matches the old
// address. An address set while the media is 0 gets its route only at adapter_set_media(1). With
// address_fails set, nothing changes.
int FakeHost::set_address(uint32_t index, const char* ip, const char* mask_text) {
    record("set_address " + std::to_string(index) + " " + ip + " " + mask_text);
    if (address_fails) return -1;
    drop_subnet_route();
    address = ip;
    mask = mask_text;
    if (make_subnet_route && media == 1) add_subnet_route();
    return 0;
}

// For the first address_late_checks calls, the adapter reports no address even when it has one, so
// a caller that polls must retry. out is written only when 1 is returned.
int FakeHost::first_address(uint32_t index, char out[16]) {
    record("first_address " + std::to_string(index));
    if (address_late_checks > 0) {
        --address_late_checks;
        return 0;
    }
    if (index != adapter_index || address.empty()) return 0;
    snprintf(out, 16, "%s", address.c_str());
    return 1;
}

// The adapter's address comes last, on adapter_index. On failure out is left untouched.
int FakeHost::address_list(std::vector<HostAddress>& out) {
    record("address_list");
    if (list_fails) return -1;
    out = addresses;
    if (!address.empty()) {
        HostAddress own{};
        copy_text(own.ip, address.c_str());
        own.if_index = adapter_index;
        out.push_back(own);
    }
    return 0;
}

int FakeHost::set_dns(uint32_t index, const char* server) {
    record("set_dns " + std::to_string(index) + " " + server);
    if (dns_fails) return -1;
    dns = server;
    return 0;
}

// Never fails, so undoing DNS always succeeds even when dns_fails is set.
int FakeHost::restore_dns(uint32_t index) {
    record("restore_dns " + std::to_string(index));
    dns.clear();
    return 0;
}

int FakeHost::route_list(std::vector<HostRoute>& rows) {
    record("route_list");
    if (list_fails) return -1;
    rows = table;
    return 0;
}

// create_fails is checked before duplicates. A row equal by same_row to an existing one is
// refused.
int FakeHost::route_create(const HostRoute& row) {
    record("route_create " + row_text(row));
    if (create_fails) return -1;
    for (const HostRoute& r : table) {
        if (same_row(r, row)) return -1;  // exists
    }
    table.push_back(row);
    return 0;
}

// Removes only the first matching row and returns -1 when none matches; no switch makes it fail
// otherwise.
int FakeHost::route_delete(const HostRoute& row) {
    record("route_delete " + row_text(row));
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (same_row(*it, row)) {
            table.erase(it);
            return 0;
        }
    }
    return -1;
}

// The row the host would send to `to` by: the most specific route to it, the one of least
// metric among equals; null when none.
const HostRoute* FakeHost::best_route(const char* to) const {
    const HostRoute* best = nullptr;
    uint32_t g = value_of(to);
    for (const HostRoute& r : table) {
        uint32_t m = value_of(r.mask);
        if ((g & m) != value_of(r.dest)) continue;
        if (!best || m > value_of(best->mask) ||
            (m == value_of(best->mask) && r.metric < best->metric)) {
            best = &r;
        }
    }
    return best;
}

int FakeHost::route_add_via(const char* dest, const char* mask_text, const char* gateway,
                            uint32_t index) {
    record(std::string("route_add_via ") + dest + "/" + mask_text + " via " + gateway + " if " +
           std::to_string(index));
    // The broadcast text is let through by name, because inet_addr reports it the same as invalid
    // text.
    if (inet_addr(dest) == INADDR_NONE && strcmp(dest, "255.255.255.255") != 0) return -1;
    if (gateway[0] == '\0' || inet_addr(gateway) == INADDR_NONE) return -1;
    // The interface is resolved before the failure switches below, so an index of 0 that resolves
    // to the adapter counts as a route on the adapter.
    if (index == 0) {
        const HostRoute* best = best_route(gateway);
        if (!best) return -1;
        index = best->if_index;
    }
    if (index == adapter_index && add_via_fails_on_adapter) return -1;
    if (index != adapter_index && add_via_fails_off_adapter) return -1;
    HostRoute row{};
    copy_text(row.dest, dest);
    copy_text(row.mask, mask_text);
    copy_text(row.next_hop, gateway);
    row.if_index = index;
    // Added rows always get metric 1.
    row.metric = 1;
    for (const HostRoute& r : table) {
        if (same_row(r, row)) return -1;
    }
    table.push_back(row);
    return 0;
}

// Only blocking can fail; unblocking with 0 always succeeds.
int FakeHost::set_ipv6_blocked(int blocked) {
    record("set_ipv6_blocked " + std::to_string(blocked));
    if (blocked && ipv6_block_fails) return -1;
    ipv6_blocked = blocked;
    return 0;
}

// Records the call only; no state is undone.
void FakeHost::recover() { record("recover"); }

// When not watchable, it returns before recording, so the call is absent from calls().
int FakeHost::network_watch(int on) {
    if (!watchable) return -1;
    record("network_watch " + std::to_string(on));
    watching = on != 0;
    return 0;
}

// Events pushed while not watching stay queued and come out, oldest first and at most capacity per
// call, once watching is on.
int FakeHost::network_events(HostNetworkEvent* out, int capacity) {
    int n = 0;
    while (watching && n < capacity && !events.empty()) {
        out[n++] = events.front();
        events.pop_front();
    }
    return n;
}

int FakeHost::route_lookup(const char* dest, HostPath* out) {
    if (!answers_lookups) return HOST_LOOKUP_UNSUPPORTED;
    if (inet_addr(dest) == INADDR_NONE) return -1;
    const HostRoute* best = best_route(dest);
    if (!best) return -1;
    *out = HostPath{};
    out->if_index = best->if_index;
    copy_text(out->gateway, best->on_link ? "0.0.0.0" : best->next_hop);
    for (const HostAddress& a : addresses) {
        if (a.if_index == best->if_index) {
            copy_text(out->source, a.ip);
            break;
        }
    }
    return 0;
}

// Queued even while not watching; not recorded.
void FakeHost::network_event(int32_t kind, uint32_t index) {
    events.push_back(HostNetworkEvent{kind, index});
}
