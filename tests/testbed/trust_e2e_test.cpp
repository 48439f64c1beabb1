// Trust on the wire, end to end in the namespace lab. Datagrams that anyone can build, sent by a
// stranger on the lab's internet to a connected tarnwick-cli behind a full-cone NAT (which lets
// anyone reach a mapped port), neither end its session nor reach its adapter nor draw an answer;
// sent from the gateway's own endpoint they still count, and the gateway's close really closes.
// And a rendezvous server and gateway that print ports as "%hd" connect every time.
//
// Absences are read off exact events: every datagram that matters reaches the client's session
// socket before a marker frame the gateway sends afterwards (one socket, in order), and the
// client logs each datagram it drops on its server socket.
#include <net/if.h>
#include <poll.h>
#include <sys/un.h>

#include <future>
#include <regex>

#include "base/byte_order.h"
#include "e2e_lab.h"
#include "p2p/session/dispatch.h"
#include "p2p/test_datagrams.h"
#include "tunnel/control.h"
// Last: it defines PACKET_VERSION, a name the engine's wire format uses too.
#include <netpacket/packet.h>

namespace {

using namespace e2e;

constexpr uint16_t MARK_ETHERTYPE = 0x88B5;  // IEEE local experimental: nothing else uses it
constexpr const char* STRANGER_IP = "198.51.100.1";  // the wan router's address: not a server

// A data frame as the gateway sends one: MSG_DATAGRAM around a TUN_FRAME around an Ethernet
// broadcast of MARK_ETHERTYPE whose payload starts with `tag`.
std::vector<uint8_t> marked_frame(const std::string& tag) {
    constexpr int ETHER = 64;
    uint8_t message[TUNNEL_HEADER_SIZE + ETHER] = {};
    uint8_t* ether = message + TUNNEL_HEADER_SIZE;
    memset(ether, 0xff, 6);
    const uint8_t source[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(ether + 6, source, 6);
    put_be16(ether + 12, MARK_ETHERTYPE);
    memcpy(ether + 14, tag.data(), tag.size());
    const int key = 5;
    int padded = payload_encipher(ether, ETHER, tunnel_key(key));
    tunnel_header_write(TunnelHeader{TUN_FRAME, key, ETHER, static_cast<uint16_t>(padded)}, message);
    std::vector<uint8_t> datagram(8 + TUNNEL_HEADER_SIZE + static_cast<size_t>(padded));
    frame_build(datagram.data(), message, TUNNEL_HEADER_SIZE + padded);
    return datagram;
}

std::vector<uint8_t> v_bytes(uint16_t type, const std::string& text, TimeOfDay stamp) {
    TestDatagram d = make_datagram(type, text.empty() ? nullptr : text.c_str(), stamp);
    return std::vector<uint8_t>(d.bytes, d.bytes + d.size);
}

// Collects the tags of the marked frames that reach interface `ifname` inside `ns`, until one
// starts with `until` or timeout_ms pass. `ready` is set once it listens.
std::vector<std::string> capture_marks(const std::string& ns, const std::string& ifname,
                                       const std::string& until, int timeout_ms, std::promise<bool>* ready) {
    std::vector<std::string> tags;
    int fd = -1;
    if (enter(ns)) fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(MARK_ETHERTYPE));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(MARK_ETHERTYPE);
    at.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    bool ok = fd >= 0 && at.sll_ifindex > 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ready->set_value(ok);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ok && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t frame[2048];
        ssize_t n = recv(fd, frame, sizeof frame, 0);
        if (n <= 14) continue;
        std::string tag(reinterpret_cast<char*>(frame + 14), strnlen(reinterpret_cast<char*>(frame + 14), n - 14));
        tags.push_back(tag);
        if (tag.rfind(until, 0) == 0) break;
    }
    if (fd >= 0) close(fd);
    return tags;
}

// A UDP socket made inside `ns`, bound to ip (port chosen by the system).
int socket_in(const std::string& ns, const char* ip) {
    return std::async(std::launch::async, [&] {
               if (!enter(ns)) return -1;
               int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
               sockaddr_in a = endpoint(ip, 0);
               if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                   close(fd);
                   fd = -1;
               }
               return fd;
           }).get();
}

struct Match {
    bool found = false;
    std::smatch m;
};
Match search(const std::string& text, const std::string& pattern) {
    static std::string keep;  // the match refers into it
    keep = text;
    Match r;
    r.found = std::regex_search(keep, r.m, std::regex(pattern));
    return r;
}

class TrustLab : public LabTest {
protected:
    // Has the lab gateway send `datagram` from its newest session's socket to that session's
    // peer (tarnwick-gateway --inject).
    void from_gateway(const std::vector<uint8_t>& datagram) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        snprintf(to.sun_path, sizeof to.sun_path, "%s", inject_path().c_str());
        std::vector<uint8_t> message(4, 0);  // session 0: the newest
        message.insert(message.end(), datagram.begin(), datagram.end());
        EXPECT_EQ(static_cast<ssize_t>(message.size()),
                  sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
        close(fd);
    }
    std::string inject_path() const { return dir() + "/inject.sock"; }
};

TEST_F(TrustLab, ForgedDatagramsFromAStrangerNeitherEndTheSessionNorReachTheAdapter) {
    time_scale_ = 5;  // the reconnect after the gateway's close: 30 s become 6
    up("full-cone", "port-restricted-cone");
    ASSERT_FALSE(HasFailure());
    Process& gateway = start_gateway("gw", {"--inject", inject_path()});
    Process& client = start_client();
    ASSERT_TRUE(client.wait_for(CONNECTED, 60000)) << client.log() << gateway.log();

    // What a stranger would learn by watching: the client's public endpoints (its session
    // socket, as the gateway sees it; its server socket and identity, as the server sees them),
    // the session ids and the gateway's serial.
    Match up_line = search(gateway.log(), R"(session (\d+) up: path \d+, peer ([0-9.]+):(\d+))");
    ASSERT_TRUE(up_line.found) << gateway.log();
    const std::string gateway_session = up_line.m[1];
    const std::string client_ip = up_line.m[2];
    const uint16_t session_port = static_cast<uint16_t>(std::stoi(up_line.m[3]));
    std::string server_ip, identity;
    uint16_t server_port = 0;
    for (const char* rv : {"rv1", "rv2"}) {
        Match k = search(find(rv)->log(), R"(keepalive from ([0-9.]+):(\d+): identity=([0-9a-f]{32}))");
        if (!k.found) continue;
        server_port = static_cast<uint16_t>(std::stoi(k.m[2]));
        identity = k.m[3];
        server_ip = k.m[1];
    }
    ASSERT_FALSE(identity.empty()) << find("rv1")->log() << find("rv2")->log();
    ASSERT_EQ(server_ip, client_ip);
    std::string client_session;
    for (const char* rv : {"rv1", "rv2"}) {
        Match r = search(find(rv)->log(), std::string("MSG_SESSION_REQUEST \"") + SERIAL + R"(\|0\|)" +
                                                    identity + R"(\|(\d+)\|)");
        if (r.found) client_session = r.m[1];
    }
    ASSERT_FALSE(client_session.empty());

    TimeOfDay now{};
    time_of_day(&now);
    const TimeOfDay future{now.seconds + 86400, 0};
    const std::string names = identity + "|" + client_session + "|" + SERIAL + "|" + gateway_session;
    auto ack_request = [] {
        auto d = p_packet(MSG_ACK_REQUEST, 20);
        put_be32(d.data() + 4, 370);  // would draw an acknowledgement of 1,500 bytes
        return d;
    };
    auto mtu_probe = [] {
        auto d = p_packet(MSG_MTU_PROBE, 16 + 100);
        put_be16(d.data() + 4, 100);
        return d;
    };
    struct Row {
        const char* what;
        bool to_server_socket;
        std::vector<uint8_t> datagram;
    };
    const std::vector<Row> rows = {
        {"register reply", true, v_bytes(MSG_REGISTER_REPLY, "0|0|0|0|0|0|0", now)},
        {"keepalive reply", true, v_bytes(MSG_KEEPALIVE_REPLY, "0|30|0", now)},
        {"server list", true, v_bytes(MSG_SERVER_LIST, std::string(STRANGER_IP) + "|1.2.3.4.evil.co", now)},
        {"session result (server socket)", true, v_bytes(MSG_SESSION_RESULT, "0|" + client_session, now)},
        {"session result", false, v_bytes(MSG_SESSION_RESULT, "0|" + client_session, now)},
        {"close", false, v_bytes(MSG_PEER_CLOSE, "", now)},
        {"bye", false, v_bytes(MSG_PEER_BYE, "", now)},
        {"segment", false, p_segment(1, "forged control message")},
        {"acknowledgement", false, p_packet(MSG_ACK, 20)},
        {"acknowledgement request", false, ack_request()},
        {"path-size probe", false, mtu_probe()},
        {"greeting answer from the future", false,
         v_bytes(MSG_PEER_HELLO_REPLY, names + "|1|" + std::to_string(future.seconds) + "|0|1|" + STRANGER_IP + "|9", now)},
        {"keepalive", false, v_bytes(MSG_PEER_LINK, "40|0|0", now)},
        {"keepalive answer from the future", false, v_bytes(MSG_PEER_LINK_ACK, "", future)},
        {"frame", false, marked_frame("FORGED")},
    };

    std::promise<bool> listening;
    auto captured = std::async(std::launch::async, capture_marks, ns("cli"), "tarnwick0", "GENUINE", 30000, &listening);
    ASSERT_TRUE(listening.get_future().get()) << "no capture on the client's adapter";
    int stranger = socket_in(ns("wan"), STRANGER_IP);
    ASSERT_GE(stranger, 0);
    size_t smallest = SIZE_MAX;
    for (const Row& r : rows) {
        sockaddr_in to = endpoint(client_ip.c_str(), r.to_server_socket ? server_port : session_port);
        EXPECT_EQ(static_cast<ssize_t>(r.datagram.size()),
                  sendto(stranger, r.datagram.data(), r.datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to))
            << r.what;
        smallest = std::min(smallest, r.datagram.size());
    }
    // Each datagram on the server socket is dropped with a line of its own.
    for (const char* type : {"MSG_REGISTER_REPLY", "MSG_KEEPALIVE_REPLY", "MSG_SERVER_LIST"}) {
        EXPECT_TRUE(client.wait_for(std::string("dropped ") + type + " from " + STRANGER_IP, 10000))
            << type << "\n" << client.log();
    }
    EXPECT_TRUE(client.wait_for(std::string("dropped MSG_SESSION_RESULT from ") + STRANGER_IP, 10000, 2))
        << client.log();

    // The marker, sent after everything above from the gateway's endpoint, arrives: the session
    // was still open when the last forged datagram had been handled, and nothing forged got in.
    from_gateway(marked_frame("GENUINE"));
    std::vector<std::string> tags = captured.get();
    ASSERT_FALSE(tags.empty()) << "the gateway's frame never reached the adapter\n" << client.log() << gateway.log();
    EXPECT_EQ(tags, std::vector<std::string>{"GENUINE"});
    EXPECT_EQ(client.count(CONNECTED), 1) << client.log();
    EXPECT_EQ(client.count(LOST), 0) << client.log();
    EXPECT_EQ(gateway.count(" started by "), 1) << gateway.log();
    // Nothing came back to the stranger; were anything to, no more than came in.
    uint8_t answer[2048];
    ssize_t n = recv(stranger, answer, sizeof answer, MSG_DONTWAIT);
    EXPECT_EQ(n, -1) << "an answer of " << n << " bytes to a stranger (its smallest datagram: " << smallest << ")";
    close(stranger);

    // From the gateway's own endpoint the same datagrams count: a greeting answer from the future
    // still moves nothing, the frame is delivered, and the gateway's close closes the session;
    // the client comes back on its own.
    std::promise<bool> listening_again;
    captured = std::async(std::launch::async, capture_marks, ns("cli"), "tarnwick0", "GENUINE-2", 30000, &listening_again);
    ASSERT_TRUE(listening_again.get_future().get());
    for (const Row& r : rows) {
        if (r.to_server_socket || std::string(r.what) == "close" || std::string(r.what) == "segment" ||
            std::string(r.what) == "acknowledgement" || std::string(r.what) == "frame")
            continue;  // stream packets would corrupt the gateway's own stream; the frame is next
        from_gateway(r.datagram);
    }
    from_gateway(marked_frame("GENUINE-2"));
    EXPECT_EQ(captured.get(), std::vector<std::string>{"GENUINE-2"});
    EXPECT_EQ(client.count(LOST), 0) << client.log();
    from_gateway(v_bytes(MSG_PEER_CLOSE, "", now));
    EXPECT_TRUE(client.wait_for("  (state -4", 10000)) << client.log();
    EXPECT_TRUE(client.wait_for(CONNECTED, 60000, 2)) << client.log() << gateway.log();
}

// A rendezvous server and a gateway that print every port with "%hd" (40000 as -25536), with the
// gateway's session sockets forced above 32767: the client connects every time, reaches the LAN
// and disconnects, several times over.
TEST_F(TrustLab, ServersAndGatewaysThatPrintSignedPortsConnectEveryTime) {
    up("port-restricted-cone", "port-restricted-cone", {"--signed-ports"});
    ASSERT_FALSE(HasFailure());
    Process& gateway = start_gateway("gw", {"--signed-ports", "--session-ports", "40000-60000"});
    constexpr int CONNECTIONS = 4;
    for (int i = 0; i < CONNECTIONS; ++i) {
        SCOPED_TRACE(i);
        Process& client = start_client("cli" + std::to_string(i));
        ASSERT_TRUE(client.wait_for(CONNECTED, 60000)) << client.log() << gateway.log();
        EXPECT_TRUE(ping(LAN_HOST, 3)) << client_routes();
        ASSERT_TRUE(client.stop(SIGTERM, 10000)) << client.log();
        EXPECT_EQ(client.exit_code(), 0) << client.log();
    }
    // Every session request the gateway sent named its port as a negative number (piece 7),
    // and the server relayed each to the client with the gateway's endpoint so (piece 8).
    std::string relays = find("rv1")->log() + find("rv2")->log();
    std::regex relayed(std::string(R"(tx [0-9.]+:\d+ -> [0-9.]+:\d+ MSG_SESSION_REQUEST "[0-9a-f]{32}\|\d+\|)") + SERIAL +
                       R"(\|\d+\|22\|-?\d\|[0-9.,]*\|-\d+\|[0-9.]+:-\d+\|)");
    auto begin = std::sregex_iterator(relays.begin(), relays.end(), relayed);
    EXPECT_GE(std::distance(begin, std::sregex_iterator()), CONNECTIONS) << relays;
    EXPECT_EQ(gateway.count(" up: path "), CONNECTIONS) << gateway.log();
}

}  // namespace
