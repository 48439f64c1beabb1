// The Linux adapter against the real kernel: TAP device, MAC, one frame per read and write,
// joined writes and offloads, the next name when one is held, close waking a blocked reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "netns_support.h"
#include "tests/tunnel/tcp_frames.h"
#include "tunnel/frame_merge.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/host/linux/linux_host.h"

using namespace netns_test;

namespace {

// The packet socket is bound to this EtherType, so it receives only the test's frames and not the
// other traffic the kernel sends on the link. The reader loops below filter bytes 12 and 13 on it
// for the same reason.
constexpr uint16_t kTestEtherType = 0x88b5;  // IEEE local experimental

// Keeps the host's state directory and resolv.conf inside the test's temporary directory, and
// selects the resolv.conf DNS mode.
LinuxHostOptions options_in(const TempDir& dir) {
    LinuxHostOptions o;
    o.state_dir = dir.file("state");
    o.resolv_conf = dir.file("resolv.conf");
    o.dns = LinuxHostOptions::Dns::resolv_conf;
    return o;
}

// Builds a frame of `length` bytes: destination MAC in bytes 0 to 5, source MAC in 6 to 11, the
// test EtherType big-endian in 12 and 13, and `fill` in every later byte; length must be at least
// 14. For example, length 60 with fill 0x5a gives 12 address bytes, 0x88 0xb5, then 46 bytes of
// 0x5a.
std::vector<uint8_t> test_frame(const uint8_t dst[6], const uint8_t src[6], size_t length,
                                uint8_t fill) {
    std::vector<uint8_t> f(length, fill);
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, src, 6);
    f[12] = kTestEtherType >> 8;
    f[13] = kTestEtherType & 0xff;
    return f;
}

// A raw socket on the adapter: the far side of the TAP device, as the kernel sees it.
int packet_socket(const char* ifname) {
    // The protocol is given both here and in the bind below, so only frames of the test EtherType
    // on this one interface are delivered. On a failed bind the descriptor is closed before
    // returning -1.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kTestEtherType));
    if (fd < 0) return -1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kTestEtherType);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(AdapterNetns, OpensAndCarriesOneFramePerReadAndWrite) {
    in_fresh_netns([] {
        TempDir dir;
        LinuxHost host(options_in(dir));
        auto st = std::make_unique<TunnelServiceState>();
        TunnelServiceState& s = *st;
        // A return of 0 means the adapter is open, and the state now carries the device name as
        // both GUID and connection name, plus its kernel index.
        ASSERT_EQ(open_adapter(s, host), 0);
        EXPECT_STREQ(s.adapter_guid, "tarnwick0");
        EXPECT_STREQ(s.connection_name, "tarnwick0");
        EXPECT_EQ(s.adapter_index, if_nametoindex("tarnwick0"));

        uint8_t mac[6] = {};
        ASSERT_EQ(adapter_get_mac(s, mac), 0);
        std::string link = sh("ip -o link show dev tarnwick0");
        char mac_text[18];
        // Lowercase, colon-separated hex, as `ip -o link` prints it: 17 characters plus the
        // terminator fill mac_text[18].
        snprintf(mac_text, sizeof mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
                 mac[2], mac[3], mac[4], mac[5]);
        EXPECT_TRUE(contains(link, mac_text)) << link;

        // IPv6 is turned off on the device before it comes up, so the kernel sends no IPv6
        // neighbour discovery frames on it.
        sh("sysctl -qw net.ipv6.conf.tarnwick0.disable_ipv6=1");
        // Media state 1 raises the link; the check needs both UP and LOWER_UP, so the TAP carrier
        // must be on as well as the interface.
        adapter_set_media(s, 1);
        EXPECT_TRUE(contains(sh("ip -o link show dev tarnwick0"), ",UP,LOWER_UP>"));
        int raw = packet_socket("tarnwick0");
        ASSERT_GE(raw, 0);
        const uint8_t far[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

        // Written to the adapter: the kernel receives exactly that frame.
        std::vector<uint8_t> in = test_frame(mac, far, 60, 0x5a);
        // The write returns the bytes taken, all 60; the kernel then sees the frame as received on
        // the device, and the packet socket gets a copy.
        ASSERT_EQ(adapter_write(s, in.data(), static_cast<int>(in.size())), 60);
        pollfd p{raw, POLLIN, 0};
        // Waits at most 5 seconds; 1 means the socket is readable.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        std::array<uint8_t, 2048> got{};
        ssize_t n = recv(raw, got.data(), got.size(), 0);
        ASSERT_EQ(n, 60);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), got.begin()));

        // Sent by the kernel on the adapter: one read returns exactly that frame. Other frames
        // the kernel may send meanwhile are skipped.
        for (size_t length : {size_t{60}, size_t{1514}}) {
            // 60 and 1514 bytes are the smallest Ethernet frame without FCS and one with a full
            // 1500-byte payload. The fill byte is the length's low byte: 60, then 1514 & 0xff =
            // 234.
            std::vector<uint8_t> out = test_frame(far, mac, length, static_cast<uint8_t>(length));
            ASSERT_EQ(send(raw, out.data(), out.size(), 0), static_cast<ssize_t>(length));
            // adapter_read blocks, so it runs on its own thread. The 2040-byte buffer holds a
            // 1514-byte frame, up to 50 frames of other types are skipped, and a negative result
            // yields an empty vector that fails the comparison.
            auto reader = std::async(std::launch::async, [&] {
                std::array<uint8_t, 2040> buf{};
                for (int tries = 0; tries < 50; ++tries) {
                    int r = adapter_read(s, buf.data(), static_cast<int>(buf.size()));
                    if (r < 0) return std::vector<uint8_t>();
                    if (r >= 14 && buf[12] == (kTestEtherType >> 8) && buf[13] == (kTestEtherType & 0xff)) {
                        return std::vector<uint8_t>(buf.begin(), buf.begin() + r);
                    }
                }
                return std::vector<uint8_t>();
            });
            // On a timeout the adapter is closed so the blocked read returns. Otherwise the
            // future's destructor, which waits for an async task, would hang the test.
            if (reader.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                close_adapter(s);  // unblocks the reader
                FAIL() << "no frame of " << length << " bytes";
            }
            EXPECT_EQ(reader.get(), out) << length;
        }
        close(raw);
        close_adapter(s);
        EXPECT_FALSE(contains(sh("ip -o link show"), "tarnwick0"));  // gone with its descriptor
    });
}

// The kernel takes the adapter's offloads: TCP segments joined for one write arrive whole, as
// the one large frame the kernel then cuts for the host, and a frame whose checksum the
// header leaves to the device passes too.
TEST(AdapterNetns, TakesJoinedSegmentsAndHandsLargeOnes) {
    in_fresh_netns([] {
        TempDir dir;
        LinuxHost host(options_in(dir));
        auto st = std::make_unique<TunnelServiceState>();
        TunnelServiceState& s = *st;
        ASSERT_EQ(open_adapter(s, host), 0);
        // Both capabilities must be reported once the adapter is open: it takes joined writes and
        // hands back large frames.
        EXPECT_TRUE(host.adapter_takes_joined());
        EXPECT_TRUE(host.adapter_hands_large());
        sh("sysctl -qw net.ipv6.conf.tarnwick0.disable_ipv6=1");
        adapter_set_media(s, 1);
        // Bound to ETH_P_IP, so the socket sees only IPv4 frames on the device.
        int raw = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
        ASSERT_GE(raw, 0);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_IP);
        sll.sll_ifindex = static_cast<int>(if_nametoindex("tarnwick0"));
        ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0);

        struct Joined {
            VnetHeader header;
            std::vector<uint8_t> frame;
        } joined;
        // The merger passes the callback each joined frame with its header; context points at
        // `joined`, so the last frame emitted is the one kept.
        FrameMerger merger(
            [](void* context, const VnetHeader& h, const uint8_t* frame, int size) {
                *static_cast<Joined*>(context) = Joined{h, {frame, frame + size}};
            },
            &joined);
        // Four back-to-back segments of 1388 payload bytes at sequence numbers 1000, 2388, 3776
        // and 5164, each starting where the last ends, so the merger can join them.
        for (uint32_t i = 0; i < 4; ++i) {
            std::vector<uint8_t> f = tcp_frames::segment(1000 + i * 1388, 1388);
            merger.add(f.data(), static_cast<int>(f.size()));
        }
        // flush emits the frame still held; the GSO type shows the four were joined as TCPv4.
        merger.flush();
        ASSERT_EQ(joined.header.gso_type, VNET_GSO_TCPV4);
        int size = static_cast<int>(joined.frame.size());
        // The joined write returns the full frame size when the kernel accepts it.
        ASSERT_EQ(host.adapter_write_joined(joined.header, joined.frame.data(), size), size);
        // 70000 bytes exceeds the largest IPv4 packet plus an Ethernet header, so a whole joined
        // frame fits in one recv.
        std::vector<uint8_t> got(70000);
        pollfd p{raw, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t n = recv(raw, got.data(), got.size(), 0);
        // A size equal to the joined frame shows the kernel handed it to the socket uncut.
        ASSERT_EQ(n, size) << "the joined frame arrives as one";
        // The first 66 bytes are left out of the comparison; everything after them must match.
        EXPECT_TRUE(std::equal(joined.frame.begin() + 66, joined.frame.end(), got.begin() + 66));
        close(raw);
        close_adapter(s);
    });
}

TEST(AdapterNetns, FramesAlreadyQueuedAreTakenWithoutWaiting) {
    in_fresh_netns([] {
        TempDir dir;
        LinuxHost host(options_in(dir));
        auto st = std::make_unique<TunnelServiceState>();
        TunnelServiceState& s = *st;
        ASSERT_EQ(open_adapter(s, host), 0);
        uint8_t mac[6] = {};
        ASSERT_EQ(adapter_get_mac(s, mac), 0);
        sh("sysctl -qw net.ipv6.conf.tarnwick0.disable_ipv6=1");
        adapter_set_media(s, 1);
        int raw = packet_socket("tarnwick0");
        ASSERT_GE(raw, 0);
        const uint8_t far[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
        std::array<uint8_t, 2040> buf{};
        const int size = static_cast<int>(buf.size());
        // adapter_read_queued returns a frame's size while frames wait and 0 when none do, so this
        // loop empties whatever is already queued.
        while (adapter_read_queued(s, buf.data(), size) > 0) {
        }  // whatever the kernel sent as the link came up
        EXPECT_EQ(adapter_read_queued(s, buf.data(), size), 0);  // nothing waits, and no wait

        std::vector<std::vector<uint8_t>> sent, got;
        for (uint8_t i = 1; i <= 3; ++i) {
            sent.push_back(test_frame(far, mac, 100, i));
            ASSERT_EQ(send(raw, sent.back().data(), sent.back().size(), 0), 100);
        }
        // Up to 200 polls 10 ms apart, about 2 seconds, for the three frames. A 0 means nothing is
        // queued yet, so the loop sleeps instead of blocking in the adapter.
        for (int tries = 0; tries < 200 && got.size() < sent.size(); ++tries) {
            int r = adapter_read_queued(s, buf.data(), size);
            ASSERT_GE(r, 0);
            if (r == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Frames of other EtherTypes are skipped; the ones kept must match the sent frames in
            // content and order.
            if (r >= 14 && buf[12] == (kTestEtherType >> 8) && buf[13] == (kTestEtherType & 0xff))
                got.emplace_back(buf.begin(), buf.begin() + r);
        }
        EXPECT_EQ(got, sent);
        close(raw);
        close_adapter(s);
        // After close, reading through the host directly returns -1.
        EXPECT_EQ(host.adapter_read_queued(buf.data(), size), -1);
    });
}

TEST(AdapterNetns, SecondProcessTakesTheNextName) {
    in_fresh_netns([] {
        TempDir dir;
        // The child reports 'o' or 'x' on `ready` once it has tried the open, then blocks reading
        // `release` until the parent closes that pipe's write end and the read sees EOF.
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        // The child holds the first name; _exit ends it without running the static destructors or
        // atexit handlers copied from the parent.
        if (holder == 0) {
            close(release[1]);
            close(ready[0]);
            LinuxHost host(options_in(dir));
            HostAdapterInfo info{};
            char result = host.adapter_open(&info) == 0 ? 'o' : 'x';
            ssize_t w = write(ready[1], &result, 1);
            char c;
            ssize_t r = read(release[0], &c, 1);  // holds the adapter until told
            (void)w;
            (void)r;
            _exit(0);
        }
        // The parent closes the ends it does not use, so the child's read on `release` ends only
        // when the parent closes release[1].
        close(release[0]);
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'o');

        LinuxHost host(options_in(dir));
        auto st = std::make_unique<TunnelServiceState>();
        // With the first name held by the child, the open takes the next one.
        EXPECT_EQ(open_adapter(*st, host), 0);
        EXPECT_STREQ(st->adapter_guid, "tarnwick1");
        EXPECT_EQ(st->adapter_index, if_nametoindex("tarnwick1"));
        close_adapter(*st);

        // This EOF releases the child; it exits, and its adapter goes with it.
        close(release[1]);
        EXPECT_EQ(wait_child(holder, std::chrono::seconds(10)), 0);
        // With tarnwick0 free again, it is the first choice.
        LinuxHost again(options_in(dir));
        auto st2 = std::make_unique<TunnelServiceState>();
        EXPECT_EQ(open_adapter(*st2, again), 0);
        EXPECT_STREQ(st2->adapter_guid, "tarnwick0");
        close_adapter(*st2);
    });
}

TEST(AdapterNetns, CloseWakesABlockedReader) {
    in_fresh_netns([] {
        TempDir dir;
        LinuxHost host(options_in(dir));
        auto st = std::make_unique<TunnelServiceState>();
        TunnelServiceState& s = *st;
        ASSERT_EQ(open_adapter(s, host), 0);
        // Down: nothing is sent on the adapter, so the read blocks until the close.
        auto reader = std::async(std::launch::async, [&] {
            std::array<uint8_t, 2040> buf{};
            return adapter_read(s, buf.data(), static_cast<int>(buf.size()));
        });
        // Still pending after 100 ms shows the read is blocked.
        EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        close_adapter(s);
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // The woken read returns -1, and the state's adapter pointer has been cleared.
        EXPECT_EQ(reader.get(), -1);
        EXPECT_EQ(s.adapter.load(), nullptr);
        uint8_t frame[60] = {};
        // Writes and reads through the host itself also fail with -1 once the adapter is closed.
        EXPECT_EQ(host.adapter_write(frame, sizeof frame), -1);
        EXPECT_EQ(host.adapter_read(frame, sizeof frame), -1);
    });
}

TEST(AdapterNetns, DriverLoadMakesAMissingDeviceNode) {
    in_fresh_netns([] {
        TempDir dir;
        LinuxHostOptions o = options_in(dir);
        // Points the device path into the temporary directory, where no node exists yet.
        o.tun_device = dir.file("dev-net/tun");
        LinuxHost host(o);
        auto st = std::make_unique<TunnelServiceState>();
        // The driver is loaded but its node is missing: the one driver load makes the node
        // from the numbers the kernel publishes, and the second pass opens the adapter.
        EXPECT_EQ(open_adapter(*st, host), 0);
        // stat and S_ISCHR check that a character device node now exists at that path.
        struct stat info {};
        ASSERT_EQ(stat(o.tun_device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        close_adapter(*st);
    });
}

}  // namespace
