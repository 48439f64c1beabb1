#include "tunnel/host/linux/netlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rtnl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace netlink {
namespace {

struct SockDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;

// A fresh rtnetlink socket per operation: no state survives between calls, and a socket is
// always in the network namespace of the thread that uses it.
Sock connect_route(int* error) {
    Sock sock(nl_socket_alloc());
    if (!sock) {
        *error = -NLE_NOMEM;
        return nullptr;
    }
    int r = nl_connect(sock.get(), NETLINK_ROUTE);
    if (r < 0) {
        *error = r;
        return nullptr;
    }
    return sock;
}

uint32_t addr_be(nl_addr* a) {
    if (!a || nl_addr_get_family(a) != AF_INET || nl_addr_get_len(a) != 4) return 0;
    uint32_t v;
    memcpy(&v, nl_addr_get_binary_addr(a), 4);
    return v;
}

// Sends one route message of the main table: the header `rtm`, then the attributes that
// `attributes` (nl_msg* -> 0 or a libnl error) puts in.
template <typename Attributes>
int send_route_message(int type, int flags, rtmsg rtm, Attributes attributes) {
    int error = 0;
    Sock sock = connect_route(&error);
    if (!sock) return error;
    nl_msg* msg = nlmsg_alloc_simple(type, flags | NLM_F_REQUEST | NLM_F_ACK);
    if (!msg) return -NLE_NOMEM;
    rtm.rtm_table = RT_TABLE_MAIN;
    int rc = nlmsg_append(msg, &rtm, sizeof rtm, NLMSG_ALIGNTO);
    if (rc == 0) rc = nla_put_u32(msg, RTA_TABLE, RT_TABLE_MAIN);
    if (rc == 0) rc = attributes(msg);
    if (rc < 0) {
        nlmsg_free(msg);
        return rc;
    }
    return nl_send_sync(sock.get(), msg);  // frees msg
}

// Builds and sends one RTM_NEWROUTE or RTM_DELROUTE with every field under our control: a
// delete names only what identifies the route (protocol 0 and scope "nowhere" match any), and
// its protocol too when `with_origin` is set.
int send_route(int type, int flags, const KernelRoute& r, bool with_origin) {
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = static_cast<uint8_t>(r.prefix);
    if (type == RTM_NEWROUTE) {
        rtm.rtm_protocol = r.protocol;
        rtm.rtm_scope = r.scope;
        rtm.rtm_type = r.type;
        rtm.rtm_flags = r.nh_flags;
    } else {
        rtm.rtm_scope = RT_SCOPE_NOWHERE;
        if (with_origin) rtm.rtm_protocol = r.protocol;
    }
    return send_route_message(type, flags, rtm, [&](nl_msg* msg) {
        int rc = 0;
        if (r.prefix > 0) rc = nla_put(msg, RTA_DST, 4, &r.dst);
        if (rc == 0 && r.gateway) rc = nla_put(msg, RTA_GATEWAY, 4, &r.gateway);
        if (rc == 0 && r.oif > 0) rc = nla_put_u32(msg, RTA_OIF, static_cast<uint32_t>(r.oif));
        bool adding = type == RTM_NEWROUTE;
        if (rc == 0 && (r.priority || adding)) rc = nla_put_u32(msg, RTA_PRIORITY, r.priority);
        if (rc == 0 && r.prefsrc && adding) rc = nla_put(msg, RTA_PREFSRC, 4, &r.prefsrc);
        return rc;
    });
}

}  // namespace

int prefix_of_mask(uint32_t mask_be) {
    uint32_t m = ntohl(mask_be);
    int prefix = 0;
    while (prefix < 32 && (m & (0x80000000u >> prefix))) ++prefix;
    uint32_t expect = prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - prefix));
    return m == expect ? prefix : -1;
}

uint32_t mask_of_prefix(int prefix) {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - prefix));
}

namespace {

// One RTM_NEWROUTE of a dump: its next hops as KernelRoutes (main table, unicast only).
int collect_route(nl_msg* msg, void* arg) {
    auto* out = static_cast<std::vector<KernelRoute>*>(arg);
    rtnl_route* route = nullptr;
    if (rtnl_route_parse(nlmsg_hdr(msg), &route) < 0 || route == nullptr) return NL_SKIP;
    if (rtnl_route_get_family(route) == AF_INET && rtnl_route_get_table(route) == RT_TABLE_MAIN &&
        rtnl_route_get_type(route) == RTN_UNICAST) {
        KernelRoute base;
        nl_addr* dst = rtnl_route_get_dst(route);
        base.dst = addr_be(dst);
        base.prefix = dst ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
        base.priority = rtnl_route_get_priority(route);
        base.protocol = rtnl_route_get_protocol(route);
        base.scope = rtnl_route_get_scope(route);
        base.type = rtnl_route_get_type(route);
        base.prefsrc = addr_be(rtnl_route_get_pref_src(route));
        int hops = rtnl_route_get_nnexthops(route);
        for (int i = 0; i < hops; ++i) {
            rtnl_nexthop* nh = rtnl_route_nexthop_n(route, i);
            KernelRoute r = base;
            r.oif = rtnl_route_nh_get_ifindex(nh);
            r.gateway = addr_be(rtnl_route_nh_get_gateway(nh));
            r.nh_flags = rtnl_route_nh_get_flags(nh) & RTNH_F_ONLINK;
            out->push_back(r);
        }
    }
    rtnl_route_put(route);
    return NL_OK;
}

}  // namespace

// A plain dump, message by message. libnl's route cache would merge routes that differ only in
// their next hop (the host's default route and the tunnel's, both of metric 0, are one object
// to it), and a route missing from the list is a route the service never moves or removes.
int list_routes(std::vector<KernelRoute>& out) {
    out.clear();
    int error = 0;
    Sock sock = connect_route(&error);
    if (!sock) return error;
    int rc = nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, collect_route, &out);
    if (rc == 0) rc = nl_rtgen_request(sock.get(), RTM_GETROUTE, AF_INET, NLM_F_DUMP);
    if (rc >= 0) rc = nl_recvmsgs_default(sock.get());
    if (rc < 0) {
        out.clear();
        return rc;
    }
    return 0;
}

int add_route(const KernelRoute& route) {
    return send_route(RTM_NEWROUTE, NLM_F_CREATE, route, true);
}

int delete_route(const KernelRoute& route, bool match_origin) {
    return send_route(RTM_DELROUTE, 0, route, match_origin);
}

int list_addresses(std::vector<KernelAddress>& out) {
    out.clear();
    int error = 0;
    Sock sock = connect_route(&error);
    if (!sock) return error;
    nl_cache* cache = nullptr;
    int rc = rtnl_addr_alloc_cache(sock.get(), &cache);
    if (rc < 0) return rc;
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
        auto* addr = reinterpret_cast<rtnl_addr*>(o);
        if (rtnl_addr_get_family(addr) != AF_INET) continue;
        nl_addr* local = rtnl_addr_get_local(addr);
        out.push_back({rtnl_addr_get_ifindex(addr), addr_be(local), rtnl_addr_get_prefixlen(addr)});
    }
    nl_cache_free(cache);
    return 0;
}

int replace_address(int index, uint32_t local, int prefix, uint32_t metric) {
    int error = 0;
    Sock sock = connect_route(&error);
    if (!sock) return error;
    // Remove what the interface has: the service's address replaces any earlier one.
    nl_cache* cache = nullptr;
    int rc = rtnl_addr_alloc_cache(sock.get(), &cache);
    if (rc < 0) return rc;
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
        auto* addr = reinterpret_cast<rtnl_addr*>(o);
        if (rtnl_addr_get_family(addr) == AF_INET && rtnl_addr_get_ifindex(addr) == index) {
            rtnl_addr_delete(sock.get(), addr, 0);
        }
    }
    nl_cache_free(cache);

    // libnl has no field for the metric of the address's subnet route: build the message here.
    nl_msg* msg = nlmsg_alloc_simple(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE |
                                                      NLM_F_REPLACE);
    if (!msg) return -NLE_NOMEM;
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<uint8_t>(prefix);
    ifa.ifa_index = static_cast<uint32_t>(index);
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    rc = nlmsg_append(msg, &ifa, sizeof ifa, NLMSG_ALIGNTO);
    if (rc == 0) rc = nla_put(msg, IFA_LOCAL, 4, &local);
    if (rc == 0) rc = nla_put(msg, IFA_ADDRESS, 4, &local);
    if (rc == 0 && prefix < 31) {
        uint32_t broadcast = local | ~mask_of_prefix(prefix);
        rc = nla_put(msg, IFA_BROADCAST, 4, &broadcast);
    }
    if (rc == 0 && metric > 0) rc = nla_put_u32(msg, IFA_RT_PRIORITY, metric);
    if (rc < 0) {
        nlmsg_free(msg);
        return rc;
    }
    return nl_send_sync(sock.get(), msg);
}

namespace {

constexpr uint32_t kIpv6BlockMetric = 1;

int send_ipv6_unreachable(int type, int flags, const uint8_t prefix16[16], int prefix,
                          uint32_t metric, uint8_t protocol) {
    rtmsg rtm{};
    rtm.rtm_family = AF_INET6;
    rtm.rtm_dst_len = static_cast<uint8_t>(prefix);
    rtm.rtm_protocol = protocol;
    rtm.rtm_scope = RT_SCOPE_UNIVERSE;
    rtm.rtm_type = RTN_UNREACHABLE;
    return send_route_message(type, flags, rtm, [&](nl_msg* msg) {
        int rc = prefix > 0 ? nla_put(msg, RTA_DST, 16, prefix16) : 0;
        return rc == 0 ? nla_put_u32(msg, RTA_PRIORITY, metric) : rc;
    });
}

}  // namespace

int block_ipv6_outside(bool blocked) {
    static const uint8_t halves[2][16] = {{0}, {0x80}};
    int result = 0;
    for (const uint8_t* half : halves) {
        int type = blocked ? RTM_NEWROUTE : RTM_DELROUTE;
        int rc = send_ipv6_unreachable(type, blocked ? NLM_F_CREATE : 0, half, 1,
                                       kIpv6BlockMetric, RTPROT_STATIC);
        // No IPv6 on the host: nothing can leave by it. Already there, or already gone: done.
        if (rc == -NLE_AF_NOSUPPORT || rc == -NLE_EXIST || rc == -NLE_OBJ_NOTFOUND) rc = 0;
        if (rc < 0 && result == 0) result = rc;
    }
    return result;
}

int set_link(int index, int mtu, int up) {
    int error = 0;
    Sock sock = connect_route(&error);
    if (!sock) return error;
    rtnl_link* link = nullptr;
    int rc = rtnl_link_get_kernel(sock.get(), index, nullptr, &link);
    if (rc < 0) return rc;
    rtnl_link* change = rtnl_link_alloc();
    if (!change) {
        rtnl_link_put(link);
        return -NLE_NOMEM;
    }
    if (mtu > 0) rtnl_link_set_mtu(change, static_cast<unsigned>(mtu));
    if (up == 1) rtnl_link_set_flags(change, IFF_UP);
    if (up == 0) rtnl_link_unset_flags(change, IFF_UP);
    rc = rtnl_link_change(sock.get(), link, change, 0);
    rtnl_link_put(change);
    rtnl_link_put(link);
    return rc;
}

}  // namespace netlink

namespace netlink {
namespace {

struct WatchBatch {
    HostNetworkEvent* out;
    int capacity;
    int count;
    bool lost;
};

void watch_add(WatchBatch& b, int32_t kind, uint32_t index) {
    if (b.count < b.capacity) {
        b.out[b.count++] = HostNetworkEvent{kind, index};
    } else {
        b.lost = true;
    }
}

// One notification: which interface, and of what kind. Only the main table's IPv4 routes.
int watch_message(nl_msg* msg, void* arg) {
    auto& b = *static_cast<WatchBatch*>(arg);
    nlmsghdr* h = nlmsg_hdr(msg);
    switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
        auto* ifi = static_cast<ifinfomsg*>(nlmsg_data(h));
        watch_add(b, HOST_NET_LINK, static_cast<uint32_t>(ifi->ifi_index));
        break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) break;
        auto* ifa = static_cast<ifaddrmsg*>(nlmsg_data(h));
        if (ifa->ifa_family == AF_INET) watch_add(b, HOST_NET_ADDRESS, ifa->ifa_index);
        break;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
        auto* rtm = static_cast<rtmsg*>(nlmsg_data(h));
        if (rtm->rtm_family != AF_INET) break;
        nlattr* attrs[RTA_MAX + 1] = {};
        if (nlmsg_parse(h, sizeof(rtmsg), attrs, RTA_MAX, nullptr) < 0) break;
        uint32_t table = attrs[RTA_TABLE] ? nla_get_u32(attrs[RTA_TABLE]) : rtm->rtm_table;
        if (table != RT_TABLE_MAIN) break;
        uint32_t oif = attrs[RTA_OIF] ? nla_get_u32(attrs[RTA_OIF]) : 0;
        watch_add(b, HOST_NET_ROUTE, oif);
        break;
    }
    default:
        break;
    }
    return NL_OK;
}

struct PathReply {
    KernelPath* out;
    bool found;
};

int path_message(nl_msg* msg, void* arg) {
    auto& r = *static_cast<PathReply*>(arg);
    nlmsghdr* h = nlmsg_hdr(msg);
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return NL_OK;
    nlattr* attrs[RTA_MAX + 1] = {};
    if (nlmsg_parse(h, sizeof(rtmsg), attrs, RTA_MAX, nullptr) < 0) return NL_OK;
    auto addr_of = [](nlattr* a) -> uint32_t {
        if (!a || nla_len(a) != 4) return 0;
        uint32_t v;
        memcpy(&v, nla_data(a), 4);
        return v;
    };
    r.out->oif = attrs[RTA_OIF] ? static_cast<int>(nla_get_u32(attrs[RTA_OIF])) : 0;
    r.out->gateway = addr_of(attrs[RTA_GATEWAY]);
    r.out->source = addr_of(attrs[RTA_PREFSRC]);
    r.found = true;
    return NL_STOP;
}

}  // namespace

nl_sock* watch_open() {
    nl_sock* sock = nl_socket_alloc();
    if (!sock) return nullptr;
    nl_socket_disable_seq_check(sock);
    if (nl_connect(sock, NETLINK_ROUTE) < 0 ||
        nl_socket_add_memberships(sock, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV4_ROUTE,
                                  0) < 0 ||
        nl_socket_set_nonblocking(sock) < 0 ||
        // Room for a burst (a link's notice carries its statistics, about 1.5 KB): libnl's
        // default of 32 KB overflows after some twenty.
        nl_socket_set_buffer_size(sock, 1 << 20, 0) < 0) {
        nl_socket_free(sock);
        return nullptr;
    }
    return sock;
}

void watch_close(nl_sock* sock) {
    if (sock) nl_socket_free(sock);
}

int watch_read(nl_sock* sock, HostNetworkEvent* out, int capacity) {
    if (!sock || !out || capacity <= 0) return 0;
    WatchBatch batch{out, capacity, 0, false};
    if (nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, watch_message, &batch) < 0) return 0;
    // Each receive takes one buffer of notifications; stop once the socket is empty or the
    // batch is full (the rest stay queued for the next call).
    while (batch.count < capacity && !batch.lost) {
        int rc = nl_recvmsgs_default(sock);
        if (rc == -NLE_AGAIN) break;
        if (rc < 0) {
            // ENOBUFS: the kernel dropped notifications. Anything else: the socket is no longer
            // readable as it should be. Either way nothing can be said about what changed.
            batch.lost = true;
            if (rc != -NLE_NOMEM) break;
        }
    }
    if (batch.lost) {
        if (batch.count == capacity) --batch.count;
        out[batch.count++] = HostNetworkEvent{HOST_NET_OVERFLOW, 0};
    }
    return batch.count;
}

int lookup_route(uint32_t dst, KernelPath* out) {
    int error = 0;
    Sock sock = connect_route(&error);
    if (!sock) return error;
    nl_msg* msg = nlmsg_alloc_simple(RTM_GETROUTE, NLM_F_REQUEST);
    if (!msg) return -NLE_NOMEM;
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = 32;
    int rc = nlmsg_append(msg, &rtm, sizeof rtm, NLMSG_ALIGNTO);
    if (rc == 0) rc = nla_put(msg, RTA_DST, 4, &dst);
    if (rc == 0) rc = nl_send_auto(sock.get(), msg);
    nlmsg_free(msg);
    if (rc < 0) return rc;
    *out = KernelPath{};
    PathReply reply{out, false};
    rc = nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, path_message, &reply);
    if (rc >= 0) rc = nl_recvmsgs_default(sock.get());
    if (rc < 0) return rc;
    return reply.found ? 0 : -NLE_OBJ_NOTFOUND;
}

}  // namespace netlink
