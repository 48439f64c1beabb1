// The host as the tunnel service sees it: one virtual Ethernet adapter, the adapter's MTU,
// address and DNS server, and the host's IPv4 forward table. The service's host logic
// (adapter functions, configure_host, restore_host, the route pass) is written once against
// this interface; tunnel/host/linux/ implements it on the Linux kernel and tunnel/host/fake/
// records every call for tests.
//
// Addresses travel as dotted IPv4 texts (at most 15 characters), because the route logic
// compares forward-table rows with the service's texts byte for byte. Results follow the
// service's convention: 0 (or a count) is success, a negative value failure.
#pragma once

#include <cstdint>
#include <vector>

#include "tunnel/frame_merge.h"

// What opening an adapter tells about it.
struct HostAdapterInfo {
    char name[256];     // the adapter's name as the host lists it; also used as its connection name
    uint32_t index;     // IPv4 interface index
};

// One row of the IPv4 forward table.
struct HostRoute {
    char dest[16];      // destination network
    char mask[16];      // its mask
    // Next hop. A route without a gateway (reached directly on its interface) shows the
    // interface's own address here, as the host's route to the adapter's subnet does once the
    // adapter has its address; "0.0.0.0" when the host names no such address.
    char next_hop[16];
    uint32_t if_index;  // output interface
    int32_t metric;     // first metric
    int32_t on_link;    // 1 when the route has no gateway (next_hop is the interface's own address)
};

// One IPv4 address of the host.
struct HostAddress {
    char ip[16];
    uint32_t if_index;  // the interface that holds it
};

// What the host reports about a change of its network. Only what the service needs to decide
// whether to look again: which interface, and what kind of change.
enum HostNetworkEventKind : int32_t {
    HOST_NET_ROUTE = 1,     // an IPv4 route of the main table came or went
    HOST_NET_ADDRESS = 2,   // an IPv4 address came or went
    HOST_NET_LINK = 3,      // a link went up or down, came or went
    HOST_NET_OVERFLOW = 4,  // events were lost: anything may have changed
};
struct HostNetworkEvent {
    int32_t kind;       // a HostNetworkEventKind
    uint32_t if_index;  // the interface it is about; 0 when unknown
};
// At most this many events are taken from the host in one call; more wait for the next.
constexpr int HOST_NETWORK_EVENTS_MAX = 64;

// The way the host would send a datagram to an address now: its output interface, next hop
// ("0.0.0.0" when the address is on the interface's own link) and source address.
struct HostPath {
    uint32_t if_index;
    char gateway[16];
    char source[16];
};

constexpr int HOST_LOOKUP_UNSUPPORTED = -2;

class HostInterface {
public:
    virtual ~HostInterface() = default;

    // --- the virtual adapter (one per host object) ---
    // Opens the first adapter that this process can have for itself; 0, or -1 when none opens.
    virtual int adapter_open(HostAdapterInfo* out) = 0;
    // Makes adapters openable when the host lacks their driver; called once after a failed
    // open. Always 0: success shows only in the next open.
    virtual int load_driver() = 0;
    // Closes the adapter. A read blocked in adapter_read on another thread returns -1.
    virtual void adapter_close() = 0;
    // Reads one Ethernet frame, blocking until one arrives; its length, or -1 (closed, error).
    virtual int adapter_read(uint8_t* buffer, int size) = 0;
    // Reads one more frame only if one is already waiting, never blocking: its length, 0 when
    // none waits, -1 (closed, error). Lets the reader send what has queued up in one batch.
    virtual int adapter_read_queued(uint8_t* buffer, int size) {
        (void)buffer, (void)size;
        return 0;
    }
    // Whether the open adapter hands large TCP frames to cut (segmentation offload): then the
    // reader reads through adapter_read_offload with room for 64 KiB.
    virtual bool adapter_hands_large() { return false; }
    // Reads one packet as adapter_read (wait) or adapter_read_queued (!wait) do, with the
    // virtio-net header the adapter handed it with: a TCP frame to cut (see frame_segment.h)
    // where adapter_hands_large(), else always a plain one with complete checksums.
    virtual int adapter_read_offload(VnetHeader* header, uint8_t* buffer, int size, bool wait) {
        *header = VnetHeader{};
        return wait ? adapter_read(buffer, size) : adapter_read_queued(buffer, size);
    }
    // Writes one Ethernet frame; the bytes written, or -1.
    virtual int adapter_write(const uint8_t* buffer, int size) = 0;
    // Whether the open adapter takes joined frames (adapter_write_joined): TCP segments of one
    // flow written as one large frame that the host cuts up again.
    virtual bool adapter_takes_joined() { return false; }
    // Writes one frame with the virtio-net header that says how to cut it (a FrameMerger's
    // output; a plain header is an ordinary frame). The frame's bytes written, or -1.
    virtual int adapter_write_joined(const VnetHeader& header, const uint8_t* frame, int size) {
        (void)header, (void)frame, (void)size;
        return -1;
    }
    // The adapter's MAC address; 0, or -1 (mac untouched).
    virtual int adapter_get_mac(uint8_t mac[6]) = 0;
    // Media (link) status: 1 connected, 0 disconnected.
    virtual int adapter_set_media(int32_t connected) = 0;

    // --- interface settings, by interface index ---
    virtual int set_mtu(uint32_t index, int32_t mtu) = 0;
    // Static address and mask, replacing any earlier address; no gateway.
    virtual int set_address(uint32_t index, const char* ip, const char* mask) = 0;
    // Text of the interface's first IPv4 address into out[16]; 1 when it has one, else 0.
    virtual int first_address(uint32_t index, char out[16]) = 0;
    // Every IPv4 address of every interface; 0, or -1 when they cannot be read.
    virtual int address_list(std::vector<HostAddress>& out) = 0;
    // Makes `server` the host's DNS server for traffic through this interface.
    virtual int set_dns(uint32_t index, const char* server) = 0;
    // Gives the DNS configuration back as it was before set_dns.
    virtual int restore_dns(uint32_t index) = 0;

    // --- the IPv4 forward table ---
    // A snapshot of the table (any order); 0, or -1 when it cannot be read.
    virtual int route_list(std::vector<HostRoute>& rows) = 0;
    // Creates a row exactly as given (destination, mask, next hop, interface, metric).
    virtual int route_create(const HostRoute& row) = 0;
    // Deletes the row that route_list reported.
    virtual int route_delete(const HostRoute& row) = 0;
    // Adds a route through a gateway, as an administrator's route command would: index 0 lets
    // the host pick the interface through which the gateway is reached. A gateway that is the
    // interface's own address (how route_list shows a route without gateway) makes a route
    // directly on that interface.
    virtual int route_add_via(const char* dest, const char* mask, const char* gateway,
                              uint32_t index) = 0;

    // --- watching the host's network ---
    // Starts (1) or stops (0) noticing changes of links, addresses and routes. 0, or -1 when
    // the host cannot report them (the service then learns of a change only from its session).
    virtual int network_watch(int on) {
        (void)on;
        return -1;
    }
    // Takes the changes noticed since the last call, never waiting: how many were written to
    // out (at most capacity). Events of the adapter and of the service's own routes come too;
    // the caller tells them apart by looking at the paths again.
    virtual int network_events(HostNetworkEvent* out, int capacity) {
        (void)out, (void)capacity;
        return 0;
    }
    // The path to `dest` (dotted IPv4) as the host would pick it now. 0; -1 when the host has
    // none (unreachable); HOST_LOOKUP_UNSUPPORTED when the host cannot say.
    virtual int route_lookup(const char* dest, HostPath* out) {
        (void)dest, (void)out;
        return HOST_LOOKUP_UNSUPPORTED;
    }

    // --- IPv6 ---
    // 1: IPv6 traffic that would leave the host through a default route is refused (while the
    // tunnel, which carries IPv4 only, holds the IPv4 default route); 0: as before. Like the
    // other changes outside the adapter it is undone by recover() after a crash. 0, or -1.
    virtual int set_ipv6_blocked(int blocked) = 0;

    // --- crash safety ---
    // Undoes host changes (default routes, DNS) that an earlier run of the program left behind
    // when it died, and those of this run that are still recorded; then forgets them.
    virtual void recover() = 0;
};
