// The tunnel end to end in the namespace lab: tarnwick-cli connects through two NATs to the lab
// gateway, whose TAP device is bridged into a LAN; traffic to the LAN host flows through the
// tunnel, and in default-route mode everything does, until the client disconnects and gives the
// host its routes and resolver back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

#include "e2e_lab.h"
#include "testbed/gateway/gateway.h"

namespace {

using namespace e2e;

struct Digest {
    std::string error;
    uint64_t bytes = 0;
    std::string sha256;
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void add(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, md, &n);
        std::string out;
        char two[3];
        for (unsigned int i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02x", md[i]);
            out += two;
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

constexpr uint16_t TRANSFER_PORT = 5001;

// Accepts one connection inside `ns` and digests everything it carries until the sender closes.
Digest receive_one(const std::string& ns, std::promise<void>* listening) {
    Digest d;
    int fd = -1, conn = -1;
    auto fail = [&](const char* what) {
        d.error = std::string(what) + ": " + std::strerror(errno);
        listening->set_value();
    };
    if (!enter(ns)) {
        fail("setns");
        return d;
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(TRANSFER_PORT);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        fail("listen");
        close(fd);
        return d;
    }
    listening->set_value();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) == 1) conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    close(fd);
    if (conn < 0) {
        d.error = "no connection arrived";
        return d;
    }
    set_timeouts(conn, 30);
    Sha256 sha;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = read(conn, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            d.error = std::string("read: ") + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        sha.add(buffer.data(), static_cast<size_t>(n));
        d.bytes += static_cast<uint64_t>(n);
    }
    close(conn);
    d.sha256 = sha.hex();
    return d;
}

// Connects from `ns` and sends `total` pseudo-random bytes, digesting what it sent.
Digest send_all(const std::string& ns, const char* to, uint64_t total) {
    Digest d;
    if (!enter(ns)) {
        d.error = "setns";
        return d;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeouts(fd, 30);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(TRANSFER_PORT);
    inet_pton(AF_INET, to, &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        d.error = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return d;
    }
    Sha256 sha;
    std::vector<uint64_t> chunk(8192);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    while (d.bytes < total && d.error.empty()) {
        for (auto& w : chunk) {  // xorshift64
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = std::min<uint64_t>(chunk.size() * sizeof(uint64_t), total - d.bytes);
        sha.add(chunk.data(), n);
        const char* p = reinterpret_cast<const char*>(chunk.data());
        size_t sent = 0;
        while (sent < n) {
            ssize_t w = send(fd, p + sent, n - sent, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                d.error = std::string("send: ") + std::strerror(errno);
                break;
            }
            sent += static_cast<size_t>(w);
        }
        d.bytes += sent;
    }
    shutdown(fd, SHUT_WR);
    char rest[64];
    while (read(fd, rest, sizeof rest) > 0) {  // the receiver closes once it has everything
    }
    close(fd);
    d.sha256 = sha.hex();
    return d;
}

class Tunnel : public LabTest {};

TEST_F(Tunnel, ReachesTheLanHostAndCarriesFiftyMegabytesIntactBothWays) {
    up("port-restricted-cone", "port-restricted-cone");
    Process& gateway = start_gateway();
    Process& client = start_client();
    ASSERT_TRUE(client.wait_for(CONNECTED, 30000)) << client.log();
    EXPECT_NE(client.log().find("连接成功! IP:192.168.20.200 网关:192.168.20.1"), std::string::npos) << client.log();
    EXPECT_NE(client_routes().find("192.168.20.0/24 via 192.168.20.1 dev tarnwick0"), std::string::npos)
        << client_routes();

    ASSERT_TRUE(ping(LAN_HOST)) << client_routes();

    // Both ways: the client's uploads leave through its reader's batches, its downloads reach
    // its adapter as joined TCP segments.
    constexpr uint64_t TOTAL = 50ull * 1024 * 1024;
    struct Way {
        const char* what;
        std::string from, to;
        const char* to_address;
    } ways[] = {{"client to LAN", ns("cli"), ns("lan"), LAN_HOST},
                {"LAN to client", ns("lan"), ns("cli"), "192.168.20.200"}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        std::promise<void> listening;
        auto receiver = std::async(std::launch::async, receive_one, way.to, &listening);
        listening.get_future().wait();
        // On a thread of its own, as the test's main thread must stay in the host's namespace.
        Digest sent = std::async(std::launch::async, send_all, way.from, way.to_address, TOTAL).get();
        Digest received = receiver.get();
        ASSERT_EQ(sent.error, "");
        ASSERT_EQ(received.error, "");
        EXPECT_EQ(sent.bytes, TOTAL);
        EXPECT_EQ(received.bytes, TOTAL);
        EXPECT_EQ(received.sha256, sent.sha256);
    }

    // The session came up once and stayed up: the gateway reports it once.
    EXPECT_EQ(gateway.count(" up: path "), 1) << gateway.log();
    EXPECT_EQ(client.count(LOST), 0) << client.log();

    ASSERT_TRUE(client.stop(SIGTERM, 10000)) << client.log();
    EXPECT_EQ(client.exit_code(), 0) << client.log();
    EXPECT_NE(client.log().find("disconnected; host network restored"), std::string::npos) << client.log();
    ASSERT_TRUE(gateway.stop(SIGTERM, 10000)) << gateway.log();
    EXPECT_NE(gateway.log().find("1 sessions (1 up, 0 refused)"), std::string::npos) << gateway.log();
}

std::string line_with(const std::string& text, const std::string& what) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) out += line + "\n";
    return out;
}

TEST_F(Tunnel, DefaultRouteModeSendsEverythingThroughTheTunnelAndGivesTheHostBack) {
    up("port-restricted-cone", "port-restricted-cone");
    ASSERT_NO_FATAL_FAILURE(masquerade_at_gateway());
    const std::string routes_before = client_routes();
    const std::string resolv_before = client_resolv_conf();
    ASSERT_NE(routes_before.find("default via 10.1.0.1 dev eth0"), std::string::npos) << routes_before;

    start_gateway();
    Process& client = start_client("cli", "alice", "secret", {"--default-route"});
    ASSERT_TRUE(client.wait_for(CONNECTED, 30000)) << client.log();
    // The route pass moves the default route right after the configuration.
    ASSERT_TRUE(wait_until([&] { return client_routes().find("default via 192.168.20.1 dev tarnwick0") != std::string::npos; },
                           15000))
        << client_routes();
    std::string routes = client_routes();
    EXPECT_EQ(line_with(routes, "default"), "default via 192.168.20.1 dev tarnwick0 proto static \n")
        << routes;
    // The rendezvous server in use and the gateway's public address stay on the old gateway,
    // so the engine's own datagrams never enter the tunnel.
    EXPECT_NE(routes.find("192.0.2.130 via 10.1.0.1 dev eth0"), std::string::npos) << routes;
    bool rv1_pinned = routes.find(std::string(RV1) + " via 10.1.0.1 dev eth0") != std::string::npos;
    bool rv2_pinned = routes.find(std::string(RV2) + " via 10.1.0.1 dev eth0") != std::string::npos;
    EXPECT_TRUE(rv1_pinned != rv2_pinned) << routes;
    // Everything else goes into the tunnel: the other server is reached through the gateway.
    const char* other = rv1_pinned ? RV2 : RV1;
    EXPECT_NE(exec("cli", std::string("ip route get ") + other).out.find("dev tarnwick0"), std::string::npos);
    EXPECT_TRUE(ping(other)) << routes;
    EXPECT_NE(exec("cli", "ip route get 192.0.2.1").out.find("via 192.168.20.1 dev tarnwick0"), std::string::npos);
    EXPECT_TRUE(ping(LAN_HOST));
    // DNS points into the tunnel.
    std::string resolv = client_resolv_conf();
    EXPECT_NE(resolv.find("nameserver 192.168.20.1\n"), std::string::npos) << resolv;
    EXPECT_EQ(resolv.find("nameserver 198.51.100.10"), std::string::npos) << resolv;

    ASSERT_TRUE(client.stop(SIGTERM, 10000)) << client.log();
    EXPECT_EQ(client.exit_code(), 0) << client.log();
    EXPECT_EQ(client_routes(), routes_before);
    EXPECT_EQ(client_resolv_conf(), resolv_before);
}

TEST_F(Tunnel, LongestCredentialsReachTheGatewayWholeAndTheDetailsShowTheTraffic) {
    // As long as the window and tarnwick-cli accept them: 35, 31 and 31 bytes of the gateway's
    // code page, Chinese characters (two bytes each) and signs included. The gateway accepts a
    // login only when account and password match its accounts file byte for byte, and a serial
    // cut short would name no gateway at all.
    const std::string serial = "网关序列号-GW@e2e.测试0123456789abc";
    const std::string account = "张三.li@example.cn-abcdefghijkl";
    const std::string password = "密码 p@ss:w0rd!#%&*()0123456789";
    ASSERT_EQ(gateway_code_text(serial).size(), 35u);
    ASSERT_EQ(gateway_code_text(account).size(), 31u);
    ASSERT_EQ(gateway_code_text(password).size(), 31u);
    up("port-restricted-cone", "port-restricted-cone");
    write_file(dir() + "/accounts", account + ":" + password + "\n");
    Process& gateway = start_gateway("gw", {}, serial);
    Process& client = start_client("cli", account, password, {}, serial);
    ASSERT_TRUE(client.wait_for(CONNECTED, 30000)) << client.log();
    // The gateway names the account as it arrived, and accepted that one login.
    EXPECT_EQ(gateway.count("login " + gateway_code_text(account) + " (session "), 1) << gateway.log();
    EXPECT_EQ(gateway.count("): accepted"), 1) << gateway.log();

    // Traffic both ways, then the details on request.
    ASSERT_TRUE(ping(LAN_HOST)) << client_routes();
    ::kill(client.pid(), SIGUSR1);  // asks for the details; the client keeps running
    ASSERT_TRUE(client.wait_for("连接详情:", 10000)) << client.log();
    ASSERT_TRUE(client.wait_for("连接时间：", 10000)) << client.log();
    std::string log = client.log();
    std::string details = log.substr(log.find("连接详情:"));
    EXPECT_NE(details.find("  状态：已连接\n"), std::string::npos) << details;
    EXPECT_NE(details.find("  路径：打洞直连（网关公网地址 192.0.2.130:"), std::string::npos) << details;
    EXPECT_NE(details.find("  隧道地址：192.168.20.200 / 255.255.255.0\n"), std::string::npos) << details;
    auto frames = [&](const std::string& label) {
        size_t at = details.find(label);
        return at == std::string::npos ? -1L : std::strtol(details.c_str() + at + label.size(), nullptr, 10);
    };
    EXPECT_GE(frames("已发送："), 1) << details;  // the pings and their ARP
    EXPECT_GE(frames("已接收："), 1) << details;
    EXPECT_TRUE(client.alive()) << log;
    ASSERT_TRUE(client.stop(SIGTERM, 10000)) << client.log();
    EXPECT_EQ(client.exit_code(), 0) << client.log();
}

}  // namespace
