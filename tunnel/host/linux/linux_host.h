// The host interface on Linux: a TAP device from the tun driver as the virtual adapter,
// rtnetlink (libnl) for links, addresses and the main routing table, DNS through
// systemd-resolved when the host's resolver uses it and through the resolver file otherwise,
// and a journal that lets a later run undo what a run that died had changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tunnel/host/host.h"

struct LinuxHostOptions {
    // Where the crash journal lives: TARNWICK_STATE_DIR, or /var/lib/tarnwick. It must belong
    // to the effective user and be writable by nobody else (journal.h).
    std::string state_dir;
    // The resolver file replaced in default-route mode: TARNWICK_RESOLV_CONF, or
    // /etc/resolv.conf.
    std::string resolv_conf;
    std::string tun_device = "/dev/net/tun";
    // How the DNS server is set: by the resolver file's owner (systemd-resolved when the file
    // is one of its own), or always one of the two.
    enum class Dns { automatic, resolv_conf, resolved } dns = Dns::automatic;
    // Metric of the route the kernel makes to the adapter's subnet, and so of every route the
    // service adds on the adapter (its routes take the subnet route's metric). The kernel's
    // own choice, 0, would mean "not yet known" to the route pass.
    int32_t route_metric = 50;
    // Adapter names tried in turn: prefix0, prefix1, ...
    std::string adapter_prefix = "tarnwick";
    int adapter_names = 64;

    static LinuxHostOptions from_environment();
};

struct KernelRoute;
struct nl_sock;
class HostJournal;

class LinuxHost : public HostInterface {
public:
    explicit LinuxHost(LinuxHostOptions options = LinuxHostOptions::from_environment());
    ~LinuxHost() override;
    LinuxHost(const LinuxHost&) = delete;
    LinuxHost& operator=(const LinuxHost&) = delete;

    int adapter_open(HostAdapterInfo* out) override;
    int load_driver() override;
    void adapter_close() override;
    int adapter_read(uint8_t* buffer, int size) override;
    int adapter_read_queued(uint8_t* buffer, int size) override;
    int adapter_write(const uint8_t* buffer, int size) override;
    bool adapter_takes_joined() override;
    bool adapter_hands_large() override;
    int adapter_read_offload(VnetHeader* header, uint8_t* buffer, int size, bool wait) override;
    int adapter_write_joined(const VnetHeader& header, const uint8_t* frame, int size) override;
    int adapter_get_mac(uint8_t mac[6]) override;
    int adapter_set_media(int32_t connected) override;
    int set_mtu(uint32_t index, int32_t mtu) override;
    int set_address(uint32_t index, const char* ip, const char* mask) override;
    int first_address(uint32_t index, char out[16]) override;
    int address_list(std::vector<HostAddress>& out) override;
    int set_dns(uint32_t index, const char* server) override;
    int restore_dns(uint32_t index) override;
    int route_list(std::vector<HostRoute>& rows) override;
    int route_create(const HostRoute& row) override;
    int route_delete(const HostRoute& row) override;
    int route_add_via(const char* dest, const char* mask, const char* gateway,
                      uint32_t index) override;
    int set_ipv6_blocked(int blocked) override;
    int network_watch(int on) override;
    int network_events(HostNetworkEvent* out, int capacity) override;
    int route_lookup(const char* dest, HostPath* out) override;
    void recover() override;

    const LinuxHostOptions& options() const { return options_; }

private:
    bool use_resolved() const;
    // One read of the adapter (held shared): the frame's length, 0 for a packet dropped here,
    // or -1 with errno set. A frame to cut comes only where `large` is given and the adapter
    // hands them; its header goes there.
    int tap_read(uint8_t* buffer, int size, VnetHeader* large);
    // adapter_read and adapter_read_offload.
    int read_frame(uint8_t* buffer, int size, VnetHeader* large, bool wait);
    int add_route(const KernelRoute& route);

    LinuxHostOptions options_;
    // The adapter. Reads and writes hold fd_lock_ shared while they use the descriptor; close
    // wakes a blocked read through wake_fd_ and then takes it exclusively, so a descriptor is
    // never closed under a read or write that is still using it.
    std::shared_mutex fd_lock_;
    int tap_fd_ = -1;
    int wake_fd_ = -1;
    // The adapter was opened with IFF_VNET_HDR: every packet carries a virtio-net header, which
    // lets a write hand the kernel joined TCP segments.
    bool vnet_ = false;
    // The kernel hands large TCP/IPv4 frames (TUNSETOFFLOAD took TSO4): the reader cuts them.
    bool large_ = false;
    std::atomic<bool> closing_{false};
    std::string adapter_name_;
    std::atomic<uint32_t> adapter_index_{0};
    // Host changes (routes outside the adapter, DNS) are serialised and journaled.
    std::mutex change_lock_;
    HostJournal* journal_;
    // The rtnetlink socket that hears of network changes while watching; null otherwise.
    std::mutex watch_lock_;
    nl_sock* watch_ = nullptr;
};
