#include "tunnel/host/linux/linux_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "tunnel/host/linux/dns.h"
#include "tunnel/host/linux/journal.h"
#include "tunnel/host/linux/netlink.h"

namespace {

std::string ip_text(uint32_t be) {
    in_addr a{};
    a.s_addr = be;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void copy16(char (&dst)[16], const std::string& text) {
    snprintf(dst, sizeof dst, "%s", text.c_str());
}

// Strict dotted-quad parse; false for anything else (the host's route command would refuse
// such a text too).
bool parse_ip(const char* text, uint32_t* be) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    *be = a.s_addr;
    return true;
}

bool parse_network(const char* dest, const char* mask, uint32_t* dst, int* prefix) {
    uint32_t m = 0;
    if (!parse_ip(dest, dst) || !parse_ip(mask, &m)) return false;
    *prefix = netlink::prefix_of_mask(m);
    return *prefix >= 0;
}

// What route_list shows as a route's next hop: its gateway, or for a route reached directly
// on its interface the interface's own address (its preferred source).
std::string shown_next_hop(const KernelRoute& r) {
    return ip_text(r.gateway ? r.gateway : r.prefsrc);
}

std::string ifname_of(int index) {
    char name[IF_NAMESIZE] = {};
    return index > 0 && if_indextoname(static_cast<unsigned>(index), name) ? name : "";
}

// Runs a program by its absolute path (no shell, no PATH) with an empty environment, and waits
// for it, at most timeout. Nothing of the caller's environment reaches it.
void run_program(const char* const argv[], std::chrono::seconds timeout) {
    pid_t pid = 0;
    char* const no_environment[] = {nullptr};
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv),
                         no_environment);
    if (rc != 0) {
        log_write(LogLevel::error, "%s cannot be started: %s", argv[0], strerror(rc));
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            log_write(LogLevel::error, "%s did not end in time", argv[0]);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The module loader where Debian and most systems keep it (/sbin is /usr/sbin on merged-/usr
// systems); null when neither is there.
const char* modprobe_path() {
    for (const char* path : {"/usr/sbin/modprobe", "/sbin/modprobe"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return nullptr;
}

bool is_default(const KernelRoute& r) { return r.prefix == 0 && r.dst == 0; }

}  // namespace

LinuxHostOptions LinuxHostOptions::from_environment() {
    LinuxHostOptions o;
    // secure_getenv: a program started with raised privileges ignores what the caller's
    // environment says about where it writes.
    const char* dir = secure_getenv("TARNWICK_STATE_DIR");
    o.state_dir = dir && *dir ? dir : "/var/lib/tarnwick";
    const char* resolv = secure_getenv("TARNWICK_RESOLV_CONF");
    o.resolv_conf = resolv && *resolv ? resolv : "/etc/resolv.conf";
    return o;
}

LinuxHost::LinuxHost(LinuxHostOptions options)
    : options_(std::move(options)),
      journal_(new HostJournal(options_.state_dir,
                               linux_journal_rules(options_.resolv_conf, options_.adapter_prefix))) {}

LinuxHost::~LinuxHost() {
    network_watch(0);
    adapter_close();
    delete journal_;
}

// ---------------------------------------------------------------- adapter

int LinuxHost::adapter_open(HostAdapterInfo* out) {
    if (tap_fd_ >= 0) return -1;
    int fd = open(options_.tun_device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The first name this process can have: one that another process holds answers EBUSY,
    // one that is no TAP device EINVAL; either way the next name is tried.
    for (int i = 0; i < options_.adapter_names; ++i) {
        ifreq ifr{};
        snprintf(ifr.ifr_name, IFNAMSIZ, "%s%d", options_.adapter_prefix.c_str(), i);
        // With virtio-net headers where the kernel has them (joined writes), else plain frames.
        bool vnet = true;
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
            if (errno != EINVAL) continue;
            vnet = false;
            ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
            if (ioctl(fd, TUNSETIFF, &ifr) != 0) continue;
        }
        int header_size = VNET_HEADER_SIZE;
        if (vnet && ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0) {
            // A device that cannot be told the header's size is not used with headers.
            break;
        }
        // Large TCP segments with their checksums left to us, where the kernel agrees; else
        // checksums alone; else complete frames, as without offloads.
        bool large = false;
        if (vnet) {
            if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN) == 0) {
                large = true;
            } else if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM) != 0) {
                log_write(LogLevel::info, "adapter %s: no offloads (%s)", ifr.ifr_name, strerror(errno));
            }
        }
        unsigned index = if_nametoindex(ifr.ifr_name);
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (index == 0 || wake < 0) {
            if (wake >= 0) close(wake);
            break;
        }
        {
            std::unique_lock<std::shared_mutex> g(fd_lock_);
            tap_fd_ = fd;
            wake_fd_ = wake;
            vnet_ = vnet;
            large_ = large;
            closing_ = false;
        }
        adapter_name_ = ifr.ifr_name;
        adapter_index_ = index;
        snprintf(out->name, sizeof out->name, "%s", ifr.ifr_name);
        out->index = index;
        return 0;
    }
    close(fd);
    return -1;
}

int LinuxHost::load_driver() {
    struct stat st {};
    if (stat(options_.tun_device.c_str(), &st) == 0) return 0;
    if (const char* modprobe = modprobe_path()) {
        const char* argv[] = {modprobe, "-q", "tun", nullptr};
        run_program(argv, std::chrono::seconds(30));
    }
    if (stat(options_.tun_device.c_str(), &st) == 0) return 0;
    // The driver is there but its device node is not (a minimal /dev): make the node from the
    // numbers the kernel publishes.
    FILE* f = fopen("/sys/class/misc/tun/dev", "re");
    if (!f) return 0;
    unsigned major_no = 0, minor_no = 0;
    bool have = fscanf(f, "%u:%u", &major_no, &minor_no) == 2;
    fclose(f);
    if (!have) return 0;
    std::string dir = options_.tun_device.substr(0, options_.tun_device.rfind('/'));
    if (!dir.empty()) mkdir(dir.c_str(), 0755);
    mknod(options_.tun_device.c_str(), S_IFCHR | 0600, makedev(major_no, minor_no));
    return 0;
}

void LinuxHost::adapter_close() {
    closing_ = true;
    {
        std::shared_lock<std::shared_mutex> g(fd_lock_);
        if (wake_fd_ >= 0) {
            uint64_t one = 1;
            ssize_t ignored = write(wake_fd_, &one, sizeof one);
            (void)ignored;
        }
    }
    std::unique_lock<std::shared_mutex> g(fd_lock_);
    if (tap_fd_ >= 0) close(tap_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    tap_fd_ = -1;
    wake_fd_ = -1;
    adapter_index_ = 0;
}

int LinuxHost::tap_read(uint8_t* buffer, int size, VnetHeader* large) {
    if (!vnet_) {
        ssize_t n = read(tap_fd_, buffer, static_cast<size_t>(size));
        if (n == 0) errno = EIO;
        if (large) *large = VnetHeader{};
        return n == 0 ? -1 : static_cast<int>(n);
    }
    uint8_t header[VNET_HEADER_SIZE];
    iovec parts[2] = {{header, sizeof header}, {buffer, static_cast<size_t>(size)}};
    ssize_t got = readv(tap_fd_, parts, 2);
    if (got < 0) return -1;
    int n = static_cast<int>(got) - VNET_HEADER_SIZE;
    if (n <= 0) {
        errno = EIO;
        return -1;
    }
    VnetHeader h = vnet_header_read(header);
    if (h.gso_type != 0) {
        // A frame to cut goes to a reader that cuts it, whole; any other is not one the
        // tunnel can carry.
        if (large == nullptr || !large_ || n >= size) return 0;
        *large = h;
        return n;
    }
    // A checksum left to the device is completed here.
    if (!vnet_finish_checksum(h, buffer, n)) return 0;
    if (large) *large = VnetHeader{};
    return n;
}

int LinuxHost::read_frame(uint8_t* buffer, int size, VnetHeader* large, bool wait) {
    if (size <= 0) return -1;
    for (;;) {
        if (closing_) return -1;
        std::shared_lock<std::shared_mutex> g(fd_lock_);
        if (tap_fd_ < 0) return -1;
        // A frame already queued is taken at once (the descriptor is non-blocking): under load
        // that is one system call per frame, and only an empty queue costs a wait.
        int n = tap_read(buffer, size, large);
        if (n > 0) return n;
        if (n == 0 || errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        if (!wait) return 0;
        // A closed descriptor does not wake a read blocked on it: wait on the wake-up
        // descriptor as well, which adapter_close signals.
        pollfd p[2] = {{tap_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (p[1].revents) return -1;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    }
}

int LinuxHost::adapter_read(uint8_t* buffer, int size) { return read_frame(buffer, size, nullptr, true); }

int LinuxHost::adapter_read_queued(uint8_t* buffer, int size) {
    return read_frame(buffer, size, nullptr, false);
}

int LinuxHost::adapter_read_offload(VnetHeader* header, uint8_t* buffer, int size, bool wait) {
    return read_frame(buffer, size, header, wait);
}

bool LinuxHost::adapter_hands_large() {
    std::shared_lock<std::shared_mutex> g(fd_lock_);
    return tap_fd_ >= 0 && large_;
}

int LinuxHost::adapter_write(const uint8_t* buffer, int size) {
    return adapter_write_joined(VnetHeader{}, buffer, size);
}

bool LinuxHost::adapter_takes_joined() {
    std::shared_lock<std::shared_mutex> g(fd_lock_);
    return tap_fd_ >= 0 && vnet_;
}

int LinuxHost::adapter_write_joined(const VnetHeader& header, const uint8_t* frame, int size) {
    if (size <= 0 || closing_) return -1;
    std::shared_lock<std::shared_mutex> g(fd_lock_);
    if (tap_fd_ < 0) return -1;
    uint8_t bytes[VNET_HEADER_SIZE];
    vnet_header_write(header, bytes);
    iovec parts[2] = {{bytes, sizeof bytes}, {const_cast<uint8_t*>(frame), static_cast<size_t>(size)}};
    int first = vnet_ ? 0 : 1;
    if (!vnet_ && header.gso_type != 0) return -1;  // a plain device cannot cut it
    ssize_t n;
    do {
        n = writev(tap_fd_, parts + first, 2 - first);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    return vnet_ ? static_cast<int>(n) - VNET_HEADER_SIZE : static_cast<int>(n);
}

int LinuxHost::adapter_get_mac(uint8_t mac[6]) {
    std::shared_lock<std::shared_mutex> g(fd_lock_);
    if (tap_fd_ < 0) return -1;
    ifreq ifr{};
    if (ioctl(tap_fd_, SIOCGIFHWADDR, &ifr) != 0) return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int LinuxHost::adapter_set_media(int32_t connected) {
    int index = static_cast<int>(adapter_index_.load());
    if (index <= 0) return -1;
    {
        std::shared_lock<std::shared_mutex> g(fd_lock_);
        if (tap_fd_ >= 0) {
            int carrier = connected ? 1 : 0;
            ioctl(tap_fd_, TUNSETCARRIER, &carrier);  // older kernels lack it; the link state decides
        }
    }
    // Down takes the adapter's routes with it, as a disconnected cable does; up brings back the
    // route to the subnet of the address it kept.
    return netlink::set_link(index, 0, connected ? 1 : 0) < 0 ? -1 : 0;
}

// ---------------------------------------------------------------- settings

int LinuxHost::set_mtu(uint32_t index, int32_t mtu) {
    if (mtu <= 0) return -1;
    return netlink::set_link(static_cast<int>(index), mtu, -1) < 0 ? -1 : 0;
}

int LinuxHost::set_address(uint32_t index, const char* ip, const char* mask) {
    uint32_t local = 0, m = 0;
    if (!parse_ip(ip, &local) || !parse_ip(mask, &m)) return -1;
    int prefix = netlink::prefix_of_mask(m);
    if (prefix < 0) return -1;  // the kernel knows prefixes only
    return netlink::replace_address(static_cast<int>(index), local, prefix,
                                    static_cast<uint32_t>(options_.route_metric)) < 0
               ? -1
               : 0;
}

int LinuxHost::first_address(uint32_t index, char out[16]) {
    std::vector<KernelAddress> addresses;
    if (netlink::list_addresses(addresses) < 0) return 0;
    for (const KernelAddress& a : addresses) {
        if (a.index == static_cast<int>(index)) {
            snprintf(out, 16, "%s", ip_text(a.local).c_str());
            return 1;
        }
    }
    return 0;
}

int LinuxHost::address_list(std::vector<HostAddress>& out) {
    std::vector<KernelAddress> addresses;
    out.clear();
    if (netlink::list_addresses(addresses) < 0) return -1;
    for (const KernelAddress& a : addresses) {
        HostAddress h{};
        copy16(h.ip, ip_text(a.local));
        h.if_index = static_cast<uint32_t>(a.index);
        out.push_back(h);
    }
    return 0;
}

bool LinuxHost::use_resolved() const {
    switch (options_.dns) {
        case LinuxHostOptions::Dns::resolv_conf: return false;
        case LinuxHostOptions::Dns::resolved: return true;
        case LinuxHostOptions::Dns::automatic: break;
    }
    return dns::resolved_in_use(options_.resolv_conf);
}

int LinuxHost::set_dns(uint32_t index, const char* server) {
    uint32_t be = 0;
    if (!parse_ip(server, &be)) return -1;
    std::lock_guard<std::mutex> g(change_lock_);
    if (use_resolved()) {
        int i = static_cast<int>(index);
        if (!journal_->has_dns_link(i) && !journal_->dns_link(i, ifname_of(i))) return -1;
        int rc = dns::resolved_set(i, be);
        if (rc < 0) {
            log_write(LogLevel::error, "systemd-resolved refused the DNS server: %s",
                      strerror(-rc));
        }
        return rc < 0 ? -1 : 0;
    }
    const std::string& path = options_.resolv_conf;
    std::string original;
    bool exists = false;
    if (!HostJournal::read_file_bytes(path, &original, &exists)) {
        log_write(LogLevel::error, "the resolver file %s cannot be read", path.c_str());
        return -1;
    }
    // The first set keeps the original; a second one (a new configuration in the same
    // session) must not take the tunnel's file for the original. Without a durable record of
    // the original the file is not touched.
    if (!journal_->has_dns_file(path) && !journal_->dns_file(path)) return -1;
    if (!HostJournal::write_file_bytes(path, dns::resolver_text(original, server))) {
        log_write(LogLevel::error, "the resolver file %s cannot be written", path.c_str());
        return -1;
    }
    return 0;
}

int LinuxHost::restore_dns(uint32_t index) {
    std::lock_guard<std::mutex> g(change_lock_);
    int i = static_cast<int>(index);
    if (journal_->has_dns_link(i)) {
        dns::resolved_revert(i);
        journal_->dns_link_given_back(i);
    }
    if (journal_->has_dns_file(options_.resolv_conf)) {
        if (!journal_->give_back_dns_file(options_.resolv_conf)) {
            log_write(LogLevel::error, "the resolver file %s could not be given back",
                      options_.resolv_conf.c_str());
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- forward table

int LinuxHost::route_list(std::vector<HostRoute>& rows) {
    std::vector<KernelRoute> routes;
    if (netlink::list_routes(routes) < 0) return -1;
    rows.clear();
    for (const KernelRoute& r : routes) {
        HostRoute row{};
        copy16(row.dest, ip_text(r.dst));
        copy16(row.mask, ip_text(netlink::mask_of_prefix(r.prefix)));
        copy16(row.next_hop, shown_next_hop(r));
        row.if_index = static_cast<uint32_t>(r.oif);
        row.metric = static_cast<int32_t>(r.priority);
        row.on_link = r.gateway ? 0 : 1;
        rows.push_back(row);
    }
    return 0;
}

int LinuxHost::add_route(const KernelRoute& route) {
    // Called with change_lock_ held. Routes outside the adapter outlive the process: they are
    // journaled first, so a run that dies cannot leave them behind, and not made at all when
    // the journal cannot take them.
    bool outside = route.oif != static_cast<int>(adapter_index_.load());
    JournalRoute j = journal_route_of(route, ifname_of(route.oif));
    bool journaled = outside && journal_->has_added(j);  // made earlier in this run
    if (outside && !journaled && !journal_->route_added(j)) return -1;
    int rc = netlink::add_route(route);
    if (rc < 0 && rc != -NLE_EXIST && route.gateway && !(route.nh_flags & RTNH_F_ONLINK)) {
        // A next hop outside the interface's subnets: tell the kernel it is on the link.
        KernelRoute onlink = route;
        onlink.nh_flags |= RTNH_F_ONLINK;
        rc = netlink::add_route(onlink);
    }
    if (rc == -NLE_EXIST) {
        // There already: made by someone else (nothing of ours to take away later) or by this
        // run before (its record stays).
        if (outside && !journaled) journal_->route_gone(j);
        return 0;
    }
    if (rc < 0) {
        if (outside && !journaled) journal_->route_gone(j);
        log_write(LogLevel::error, "route %s/%d on %s not made: %s", ip_text(route.dst).c_str(),
                  route.prefix, ifname_of(route.oif).c_str(), nl_geterror(rc));
        return -1;
    }
    return 0;
}

int LinuxHost::route_create(const HostRoute& row) {
    KernelRoute r;
    if (!parse_network(row.dest, row.mask, &r.dst, &r.prefix)) return -1;
    if (r.dst & ~netlink::mask_of_prefix(r.prefix)) return -1;  // host bits in a network
    if (row.if_index == 0) return -1;  // the kernel needs the output interface
    r.oif = static_cast<int>(row.if_index);
    r.priority = static_cast<uint32_t>(row.metric < 0 ? 0 : row.metric);
    r.protocol = RTPROT_STATIC;
    if (row.on_link) {
        // Directly on the interface; route_list shows such a route with the interface's own
        // address as its next hop, which is the route's preferred source.
        r.scope = RT_SCOPE_LINK;
        uint32_t source = 0;
        if (parse_ip(row.next_hop, &source) && source != 0) r.prefsrc = source;
    } else if (!parse_ip(row.next_hop, &r.gateway)) {
        return -1;
    }
    std::lock_guard<std::mutex> g(change_lock_);
    return add_route(r);
}

int LinuxHost::route_delete(const HostRoute& row) {
    KernelRoute r;
    if (!parse_network(row.dest, row.mask, &r.dst, &r.prefix)) return -1;
    r.oif = static_cast<int>(row.if_index);
    r.priority = static_cast<uint32_t>(row.metric);
    if (!row.on_link && !parse_ip(row.next_hop, &r.gateway)) return -1;
    std::lock_guard<std::mutex> g(change_lock_);
    bool outside = r.oif != static_cast<int>(adapter_index_.load());
    std::string ifname = ifname_of(r.oif);
    if (outside && is_default(r)) {
        // The host's own default route: journaled whole (protocol, scope, source, flags) so
        // that it can be made again exactly as it was, and kept when the journal cannot say so.
        std::vector<KernelRoute> routes;
        if (netlink::list_routes(routes) < 0) return -1;
        for (const KernelRoute& k : routes) {
            if (k.dst == r.dst && k.prefix == r.prefix && k.oif == r.oif &&
                k.priority == r.priority && k.gateway == r.gateway) {
                if (!journal_->route_deleted(journal_route_of(k, ifname))) return -1;
                break;
            }
        }
    }
    int rc = netlink::delete_route(r);
    JournalRoute ours = journal_route_of(r, ifname);
    // A pinned route of ours that is gone needs no undoing any more.
    if (rc == 0 && outside && journal_->has_added(ours)) journal_->route_gone(ours);
    return rc < 0 ? -1 : 0;
}

int LinuxHost::route_add_via(const char* dest, const char* mask, const char* gateway,
                             uint32_t index) {
    KernelRoute r;
    if (!parse_network(dest, mask, &r.dst, &r.prefix)) return -1;
    if (!gateway || !*gateway) return -1;
    uint32_t via = 0;
    if (!parse_ip(gateway, &via)) return -1;
    std::lock_guard<std::mutex> g(change_lock_);
    if (index == 0 && is_default(r)) {
        // The host's default route given back: the one deleted through this gateway, exactly
        // as it was (its interface, metric and origin), rather than a bare copy. It is the
        // host's own again, so nothing about it is journaled.
        for (const JournalRoute& j : journal_->deleted_routes()) {
            if (shown_next_hop(kernel_route_of(j)) != gateway) continue;
            KernelRoute again = kernel_route_of(j);
            if (again.oif <= 0) continue;
            int rc = netlink::add_route(again);
            return rc < 0 && rc != -NLE_EXIST ? -1 : 0;
        }
    }
    std::vector<KernelAddress> addresses;
    if (netlink::list_addresses(addresses) < 0) return -1;
    r.protocol = RTPROT_STATIC;
    // A next hop that is one of the interface's own addresses (how route_list shows a route
    // without gateway) means "directly on that interface".
    for (const KernelAddress& a : addresses) {
        if (a.local == via && (index == 0 || a.index == static_cast<int>(index))) {
            r.oif = a.index;
            r.scope = RT_SCOPE_LINK;
            break;
        }
    }
    if (r.oif == 0 && index != 0) {
        r.oif = static_cast<int>(index);
        if (via != 0) {
            r.gateway = via;
        } else {
            r.scope = RT_SCOPE_LINK;  // a route shown without any next hop: on the link
        }
    } else if (r.oif == 0) {
        // Any other next hop is reached through the most specific route to it.
        std::vector<KernelRoute> routes;
        if (netlink::list_routes(routes) < 0) return -1;
        const KernelRoute* best = nullptr;
        for (const KernelRoute& k : routes) {
            if ((via & netlink::mask_of_prefix(k.prefix)) != k.dst) continue;
            if (!best || k.prefix > best->prefix ||
                (k.prefix == best->prefix && k.priority < best->priority)) {
                best = &k;
            }
        }
        if (!best) return -1;
        r.oif = best->oif;
        r.gateway = via;
    }
    if (index == 0 && is_default(r)) {
        // A default route given back that this run never deleted: the host's own from now on.
        int rc = netlink::add_route(r);
        return rc < 0 && rc != -NLE_EXIST ? -1 : 0;
    }
    return add_route(r);
}

int LinuxHost::set_ipv6_blocked(int blocked) {
    std::lock_guard<std::mutex> g(change_lock_);
    if (blocked) {
        if (!journal_->has_ipv6_block() && !journal_->ipv6_blocked()) return -1;
        int rc = netlink::block_ipv6_outside(true);
        if (rc < 0) {
            log_write(LogLevel::error, "IPv6 to the outside cannot be blocked: %s",
                      nl_geterror(rc));
            netlink::block_ipv6_outside(false);
            journal_->ipv6_block_back();
            return -1;
        }
        return 0;
    }
    int rc = netlink::block_ipv6_outside(false);
    if (rc < 0) {
        log_write(LogLevel::error, "the IPv6 block cannot be lifted: %s", nl_geterror(rc));
        return -1;
    }
    if (journal_->has_ipv6_block()) journal_->ipv6_block_back();
    return 0;
}

// ---------------------------------------------------------------- crash safety

// ---------------------------------------------------------------- network changes

int LinuxHost::network_watch(int on) {
    std::lock_guard<std::mutex> guard(watch_lock_);
    if (on == 0) {
        netlink::watch_close(watch_);
        watch_ = nullptr;
        return 0;
    }
    if (watch_ == nullptr) watch_ = netlink::watch_open();
    return watch_ != nullptr ? 0 : -1;
}

int LinuxHost::network_events(HostNetworkEvent* out, int capacity) {
    std::lock_guard<std::mutex> guard(watch_lock_);
    return netlink::watch_read(watch_, out, capacity);
}

int LinuxHost::route_lookup(const char* dest, HostPath* out) {
    in_addr a{};
    if (dest == nullptr || out == nullptr || inet_pton(AF_INET, dest, &a) != 1) return -1;
    netlink::KernelPath path;
    if (netlink::lookup_route(a.s_addr, &path) < 0) return -1;
    *out = HostPath{};
    out->if_index = static_cast<uint32_t>(path.oif);
    in_addr g{path.gateway};
    in_addr s{path.source};
    inet_ntop(AF_INET, &g, out->gateway, sizeof out->gateway);
    inet_ntop(AF_INET, &s, out->source, sizeof out->source);
    return 0;
}

void LinuxHost::recover() {
    std::lock_guard<std::mutex> g(change_lock_);
    journal_->replay_own();
    journal_->replay_others();
}
