// The lab rendezvous server: what it answers, how it routes NAT-test replies and relays session
// requests (alone and as two cooperating instances), how strictly it checks keepalives, and
// `tarnwick-cli netcheck` against it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "p2p/test_datagrams.h"
#include "testbed/rendezvous/rendezvous.h"

namespace {

// Thirty-two lowercase hex characters. The keepalive cases show that the same digits in uppercase
// count as a bad identity.
constexpr const char* ID32 = "0123456789abcdef0123456789abcdef";

// A client socket on loopback.
class Client {
public:
    // Binds a FakeServer socket on the given loopback address. Every send goes out from that
    // socket's port, which is the port the server sees and reports back.
    explicit Client(const char* ip = "127.0.0.1") : socket_(ip) {}
    bool ok() const { return socket_.ok(); }
    uint16_t port() const { return socket_.port(); }

    // Builds the destination with endpoint() and hands it, the socket and the sequence state to
    // packet_send.
    void send(const char* ip, uint16_t port, uint16_t type, const char* text) {
        sockaddr_in to = endpoint(ip, port);
        packet_send(sequence_, socket_.sock(), reinterpret_cast<const sockaddr*>(&to), sizeof to,
                    type, text);
    }
    // Everything that arrives within `seconds` (stops early once `want` datagrams are in).
    std::vector<Received> receive(size_t want = 1, double seconds = 2,
                                  std::vector<sockaddr_in>* senders = nullptr) {
        // Loops until `want` datagrams are in or the deadline passes. It sleeps 5 ms only after an
        // empty drain. One drain can return several datagrams, so the result may hold more than
        // `want`.
        std::vector<Received> all;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (all.size() < want && std::chrono::steady_clock::now() < end) {
            auto more = socket_.drain(0, senders);
            all.insert(all.end(), more.begin(), more.end());
            if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return all;
    }

private:
    FakeServer socket_;
    PacketSequence sequence_{0};
};

// Renders an address as "a.b.c.d:port", with the port converted from network byte order. Sixteen
// bytes hold the longest dotted IPv4 address plus its terminator.
std::string endpoint_text(const sockaddr_in& a) {
    char ip[16];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Starts servers for the given bind sets on one free port (the same for all of them).
std::vector<std::unique_ptr<RendezvousServer>> start_servers(
    std::vector<RendezvousOptions> configs) {
    // Tries up to 50 random ports in 20000..59999. Each config is copied, so the caller's options
    // keep their own port.
    std::random_device random;
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint16_t port = static_cast<uint16_t>(20000 + random() % 40000);
        std::vector<std::unique_ptr<RendezvousServer>> servers;
        bool ok = true;
        for (RendezvousOptions o : configs) {
            o.port = port;
            servers.push_back(std::make_unique<RendezvousServer>(o));
            std::string error;
            // After the first failed start, the && skips starting the remaining servers. The whole
            // vector is then dropped, and the next attempt uses a new port.
            ok = ok && servers.back()->start(&error);
        }
        if (ok) return servers;
    }
    // Every attempt failed, so an empty vector is returned, and start_one turns that into null.
    return {};
}

std::unique_ptr<RendezvousServer> start_one(RendezvousOptions o = {}) {
    if (o.bind_addresses.size() == 1 && o.bind_addresses[0] == "127.0.0.1")
        o.bind_addresses = {"127.0.0.1", "127.0.0.2"};
    auto servers = start_servers({o});
    return servers.empty() ? nullptr : std::move(servers[0]);
}

TEST(Rendezvous, AnswersListRequestsAndProbes) {
    auto lab = start_one();
    ASSERT_TRUE(lab);
    Client c;
    ASSERT_TRUE(c.ok());
    c.send("127.0.0.1", lab->port(), MSG_SERVER_LIST_REQUEST, "1");
    // The server list names both bound addresses, separated by '|'.
    auto got = c.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MSG_SERVER_LIST);
    EXPECT_EQ(got[0].text, "127.0.0.1|127.0.0.2");

    std::vector<sockaddr_in> senders;
    // The probe goes to the second address. Its reply reports the client's source endpoint and
    // comes back from the address that was probed.
    c.send("127.0.0.2", lab->port(), MSG_PROBE, nullptr);
    got = c.receive(1, 2, &senders);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MSG_PROBE_REPLY);
    EXPECT_EQ(got[0].text, "127.0.0.1:" + std::to_string(c.port()));
    EXPECT_EQ(endpoint_text(senders[0]), "127.0.0.2:" + std::to_string(lab->port()));
}

// The reply to every NAT test comes from the second server's address at the port itself, so
// which test socket it reaches tells what the NAT lets through.
void expect_nat_replies_from_second(RendezvousServer& asked, uint16_t port) {
    for (int test = 1; test <= 3; ++test) {
        SCOPED_TRACE(test);
        Client c;
        ASSERT_TRUE(c.ok());
        // Request text is "second server's address|port|test number". The asserts show the reply
        // for each of tests 1 to 3 comes from that address and port.
        std::string request = "127.0.0.2|" + std::to_string(port) + "|" + std::to_string(test);
        c.send("127.0.0.1", asked.port(), MSG_NAT_TEST_REQUEST, request.c_str());
        std::vector<sockaddr_in> senders;
        auto got = c.receive(1, 3, &senders);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, MSG_NAT_TEST_REPLY);
        EXPECT_FALSE(got[0].text.empty());
        EXPECT_EQ(endpoint_text(senders[0]), "127.0.0.2:" + std::to_string(port));
    }
}

TEST(Rendezvous, NatTestRepliesComeFromTheSecondServer) {
    auto lab = start_one();
    ASSERT_TRUE(lab);
    expect_nat_replies_from_second(*lab, lab->port());

    // Naming the asked server itself, or an address not listed, gets no reply.
    for (const char* second : {"127.0.0.1", "127.0.0.9"}) {
        // A fresh client per case, so a stray reply from one case cannot be counted in the next.
        Client c;
        std::string request = std::string(second) + "|" + std::to_string(lab->port()) + "|1";
        c.send("127.0.0.1", lab->port(), MSG_NAT_TEST_REQUEST, request.c_str());
        EXPECT_TRUE(c.receive(1, 0.3).empty()) << second;
    }
}

TEST(Rendezvous, TwoInstancesCooperateOnNatTestsAndSessions) {
    RendezvousOptions a, b;
    a.bind_addresses = {"127.0.0.1"};
    b.bind_addresses = {"127.0.0.2"};
    // Each instance binds one address, but both advertise the pair, so together they act as one
    // two-address server on the shared port.
    a.advertise = b.advertise = "127.0.0.1|127.0.0.2";
    auto servers = start_servers({a, b});
    ASSERT_EQ(servers.size(), 2u);
    const uint16_t port = servers[0]->port();
    expect_nat_replies_from_second(*servers[0], port);

    // A peer keeps alive with instance B; a requester asks instance A for it.
    Client peer, requester;
    // Keepalive fields as the cases below check them: identity, 22, NAT type, 2, 0, 1. "1|30|0" is
    // the accepted answer, and a refusal begins with 0.
    peer.send("127.0.0.2", port, MSG_KEEPALIVE, (std::string(ID32) + "|22|4|2|0|1").c_str());
    auto got = peer.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "1|30|0");
    RendezvousPeer known{};
    // B has to pass the peer on to A, which is not immediate. The loop polls A for up to 3 s
    // before the test checks how A knows the peer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!servers[0]->find_peer(ID32, &known) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(known.site, -1);  // A knows it through B

    // The empty field between 40000 and c3 is filled in the relayed copy with the requester's
    // endpoint as the server saw it. The result echoes the 7 back as "1|7".
    const std::string request = std::string(ID32) + "|0|REQ-1|7|22|2|10.0.0.5|40000||c3|";
    requester.send("127.0.0.1", port, MSG_SESSION_REQUEST, request.c_str());
    got = requester.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MSG_SESSION_RESULT);
    EXPECT_EQ(got[0].text, "1|7");

    std::vector<sockaddr_in> senders;
    got = peer.receive(1, 3, &senders);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MSG_SESSION_REQUEST);
    EXPECT_EQ(got[0].text, std::string(ID32) + "|0|REQ-1|7|22|2|10.0.0.5|40000|127.0.0.1:" +
                               std::to_string(requester.port()) + "|c3|");
    // From the address the peer keeps alive with, so its NAT lets the relay in.
    EXPECT_EQ(endpoint_text(senders[0]), "127.0.0.2:" + std::to_string(port));
}

TEST(Rendezvous, KeepalivesAreCheckedFieldByField) {
    auto lab = start_one();
    ASSERT_TRUE(lab);
    struct Case {
        std::string payload;
        const char* reply;
        bool bad;
    };
    const std::string id = ID32;
    // The cases reject version 21, five fields, a trailing empty seventh field, a NAT type of 6, a
    // fourth field of 3, a fifth field of 1 and a sixth field of 2. They also reject an uppercase,
    // non-hex or empty identity. A NAT type of -4 is accepted.
    const Case cases[] = {
        {id + "|22|2|2|0|1", "1|30|0", false},
        {id + "|22|-4|2|0|1", "1|30|0", false},
        {id + "|21|2|2|0|1", "0|30|0", true},
        {id + "|22|2|2|0", "0|30|0", true},
        {id + "|22|2|2|0|1|", "0|30|0", true},
        {id + "|22|6|2|0|1", "0|30|0", true},
        {id + "|22|2|3|0|1", "0|30|0", true},
        {id + "|22|2|2|1|1", "0|30|0", true},
        {id + "|22|2|2|0|2", "0|30|0", true},
        {"0123456789ABCDEF0123456789ABCDEF|22|2|2|0|1", "0|30|0", true},
        {"GW-1|22|2|2|0|1", "0|30|0", true},
        {"|22|2|2|0|1", "0|30|0", true},
        {"GW-1|22|2|2|0|0", "0|30|0", false},  // not registered: refused, but well-formed
    };
    Client c;
    int bad = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.payload);
        c.send("127.0.0.1", lab->port(), MSG_KEEPALIVE, k.payload.c_str());
        auto got = c.receive();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, MSG_KEEPALIVE_REPLY);
        EXPECT_EQ(got[0].text, k.reply);
        bad += k.bad;
        // The bad counter is checked after every case, so a miscount points at the exact payload.
        EXPECT_EQ(lab->stats().keepalives_bad, bad);
    }

    // Registered first, the gateway's keepalive is accepted.
    c.send("127.0.0.1", lab->port(), MSG_REGISTER, "GW-1");
    // Registering GW-1 is acknowledged. After that, the same gateway keepalive that was refused
    // earlier is accepted.
    auto got = c.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "1|3|600|0|0|0|0");
    c.send("127.0.0.1", lab->port(), MSG_KEEPALIVE, "GW-1|22|2|2|0|0");
    got = c.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "1|30|0");

    // Refuse mode answers 0 even to a payload accepted moments before.
    lab->set_refuse_keepalive(true);
    c.send("127.0.0.1", lab->port(), MSG_KEEPALIVE, (id + "|22|2|2|0|1").c_str());
    got = c.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "0|30|0");
}

TEST(Rendezvous, SessionRequestResults) {
    auto lab = start_one();
    ASSERT_TRUE(lab);
    Client peer, requester;
    const std::string to_peer = std::string(ID32) + "|0|REQ-1|9|22|2|10.0.0.5|40000||";
    const std::string to_nobody = "fedcba9876543210fedcba9876543210|0|REQ-1|9|22|2|10.0.0.5|40000||";

    // A request for an identity with no keepalive yet gets "0|" plus the request's own number, 9.
    requester.send("127.0.0.1", lab->port(), MSG_SESSION_REQUEST, to_peer.c_str());
    auto got = requester.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "0|9");  // the peer is not online yet

    peer.send("127.0.0.1", lab->port(), MSG_KEEPALIVE, (std::string(ID32) + "|22|3|2|0|1").c_str());
    ASSERT_EQ(peer.receive().size(), 1u);
    requester.send("127.0.0.1", lab->port(), MSG_SESSION_REQUEST, to_peer.c_str());
    got = requester.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "1|9");
    got = peer.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MSG_SESSION_REQUEST);
    EXPECT_EQ(got[0].text, std::string(ID32) + "|0|REQ-1|9|22|2|10.0.0.5|40000|127.0.0.1:" +
                               std::to_string(requester.port()) + "|");

    // Nothing reaches the peer in the cases that follow. An unknown identity gets 0, and a
    // malformed request ("x" and too few fields) gets -1.
    requester.send("127.0.0.1", lab->port(), MSG_SESSION_REQUEST, to_nobody.c_str());
    got = requester.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "0|9");
    requester.send("127.0.0.1", lab->port(), MSG_SESSION_REQUEST, "x|0|REQ-1|9");
    got = requester.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "-1|9");
    EXPECT_TRUE(peer.receive(1, 0.2).empty());
}

TEST(Rendezvous, ForcedSessionResult) {
    RendezvousOptions o;
    // With a forced result, -5 is returned even though the peer is online, and the request is not
    // relayed.
    o.force_session_result = true;
    o.session_result = -5;
    auto lab = start_one(o);
    ASSERT_TRUE(lab);
    Client peer, requester;
    peer.send("127.0.0.1", lab->port(), MSG_KEEPALIVE, (std::string(ID32) + "|22|3|2|0|1").c_str());
    ASSERT_EQ(peer.receive().size(), 1u);
    requester.send("127.0.0.1", lab->port(), MSG_SESSION_REQUEST,
                   (std::string(ID32) + "|0|REQ-1|4|22|2|10.0.0.5|40000||").c_str());
    auto got = requester.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "-5|4");
    EXPECT_TRUE(peer.receive(1, 0.2).empty());  // nothing relayed
}

// --signed-ports: every port in the texts sent is printed as "%hd" prints it, as some servers
// do: a client at a port above 32767 reads a negative number.
TEST(Rendezvous, SignedPortsPrintHighPortsAsNegativeNumbers) {
    RendezvousOptions o;
    o.signed_ports = true;
    auto lab = start_one(o);
    ASSERT_TRUE(lab);
    std::unique_ptr<Client> high, peer;
    while (!high || high->port() <= 32767) high = std::make_unique<Client>();
    // This is the port as a signed 16-bit number. For example, port 40000 prints as 40000 − 65536
    // = -25536.
    const std::string printed = "127.0.0.1:" + std::to_string(static_cast<int16_t>(high->port()));
    high->send("127.0.0.2", lab->port(), MSG_PROBE, nullptr);
    auto got = high->receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, printed);

    // The requester's endpoint in a relayed session request, too.
    peer = std::make_unique<Client>();
    peer->send("127.0.0.1", lab->port(), MSG_KEEPALIVE, (std::string(ID32) + "|22|3|2|0|1").c_str());
    ASSERT_EQ(peer->receive().size(), 1u);
    high->send("127.0.0.1", lab->port(), MSG_SESSION_REQUEST,
               (std::string(ID32) + "|0|REQ-1|9|22|2|10.0.0.5|-25536||").c_str());
    ASSERT_EQ(high->receive().size(), 1u);
    got = peer->receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, std::string(ID32) + "|0|REQ-1|9|22|2|10.0.0.5|-25536|" + printed + "|");
}

TEST(Rendezvous, SilentServerAnswersNothing) {
    RendezvousOptions o;
    o.silent = true;
    auto lab = start_one(o);
    ASSERT_TRUE(lab);
    Client c;
    c.send("127.0.0.1", lab->port(), MSG_SERVER_LIST_REQUEST, "1");
    // A silent server sends nothing back within 0.3 s. set_silent(false) at run time restores
    // answers on the same server.
    EXPECT_TRUE(c.receive(1, 0.3).empty());
    lab->set_silent(false);
    c.send("127.0.0.1", lab->port(), MSG_SERVER_LIST_REQUEST, "1");
    EXPECT_EQ(c.receive().size(), 1u);
}

TEST(Rendezvous, ParsesItsCommandLine) {
    const char* argv[] = {"tarnwick-rendezvous", "--bind", "10.0.0.1", "--bind", "10.0.0.2",
                          "--port", "9000", "--advertise", "10.0.0.1|10.0.0.2", "--keepalive-interval",
                          "6", "--silent", "--refuse-keepalive", "--session-result", "0",
                          "--verbose", "--signed-ports"};
    RendezvousOptions o;
    std::string error;
    // 17 is the number of entries in argv. "--session-result 0" both sets the value and turns on
    // force_session_result.
    ASSERT_TRUE(rendezvous_parse_args(17, const_cast<char**>(argv), &o, &error)) << error;
    EXPECT_TRUE(o.signed_ports);
    EXPECT_EQ(o.bind_addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(o.port, 9000);
    EXPECT_EQ(o.advertise, "10.0.0.1|10.0.0.2");
    EXPECT_EQ(o.keepalive_interval, 6);
    EXPECT_TRUE(o.silent && o.refuse_keepalive && o.force_session_result && o.verbose);
    EXPECT_EQ(o.session_result, 0);

    // These are rejected: port 65535, a flag with no value, a host name instead of an address, an
    // interval with a unit, and an unknown flag.
    for (std::vector<const char*> bad : {std::vector<const char*>{"x", "--port", "65535"},
                                         {"x", "--port"},
                                         {"x", "--bind", "host.example"},
                                         {"x", "--keepalive-interval", "6s"},
                                         {"x", "--frobnicate"}}) {
        RendezvousOptions ignored;
        EXPECT_FALSE(rendezvous_parse_args(static_cast<int>(bad.size()),
                                           const_cast<char**>(bad.data()), &ignored, &error))
            << bad[1];
    }
}

// Runs tarnwick-cli with the arguments; returns its exit status and fills `output`.
int run_cli(const std::string& args, std::string* output) {
    const char* dir = getenv("TARNWICK_BIN_DIR");
    // Uses the same binary directory rule as the lab. Stderr is merged into the captured output.
    std::string command = std::string(dir ? dir : "build/bin") + "/tarnwick-cli " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    output->clear();
    while (fgets(buffer, sizeof buffer, pipe)) *output += buffer;
    int status = pclose(pipe);
    // Returns -1 when popen fails or when the CLI did not exit normally, for example if it was
    // killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the rest of the line after the first occurrence of the label, skipping the padding
// spaces. It returns "" when the label is absent.
std::string field(const std::string& output, const std::string& label) {
    size_t at = output.find(label);
    if (at == std::string::npos) return "";
    size_t start = output.find_first_not_of(' ', at + label.size());
    return output.substr(start, output.find('\n', start) - start);
}

TEST(Netcheck, ComesOnlineAndReportsWhatTheServersSaw) {
    auto lab = start_one();
    ASSERT_TRUE(lab);
    std::string out;
    const std::string server = "127.0.0.1:" + std::to_string(lab->port());
    // Nothing translates addresses on loopback, so both server addresses see the same endpoint.
    // The expected report is full cone, type 2.
    ASSERT_EQ(run_cli("netcheck --server " + server + " --timeout 20", &out), 0) << out;
    EXPECT_EQ(field(out, "server:"), server);
    EXPECT_EQ(field(out, "online:").substr(0, 3), "yes");
    EXPECT_EQ(field(out, "NAT type:").substr(0, 13), "2 (full cone:");
    const std::string port = field(out, "local port:");
    EXPECT_NE(out.find("127.0.0.1 saw 127.0.0.1:" + port), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.2 saw 127.0.0.1:" + port), std::string::npos) << out;
    const std::string chosen = field(out, "chosen server:");
    EXPECT_TRUE(chosen == "127.0.0.1" || chosen == "127.0.0.2") << chosen;

    // The keepalive carried identity, 22, NAT type, 2, 0 and 1.
    const std::string identity = field(out, "identity:");
    ASSERT_EQ(identity.size(), 32u);
    RendezvousStats s = lab->stats();
    EXPECT_EQ(s.keepalives_bad, 0);
    // The server's last keepalive must match the identity the CLI printed, followed by the fixed
    // fields.
    EXPECT_EQ(std::string(s.last_keepalive), identity + "|22|2|2|0|1");
}

TEST(Netcheck, ReportsWhyItDidNotComeOnline) {
    RendezvousOptions o;
    o.silent = true;
    auto lab = start_one(o);
    ASSERT_TRUE(lab);
    std::string out;
    // A silent server gives exit status 1 within the 0.5 s timeout, and the online line gives the
    // reason.
    EXPECT_EQ(run_cli("netcheck --server 127.0.0.1:" + std::to_string(lab->port()) + " --timeout 0.5",
                      &out),
              1);
    EXPECT_EQ(field(out, "online:").substr(0, 24), "no: no server list arriv") << out;

    // Usage errors all exit 2: no server, port 99999, a non-numeric timeout and an unknown
    // command.
    EXPECT_EQ(run_cli("netcheck", &out), 2);
    EXPECT_EQ(run_cli("netcheck --server 127.0.0.1:99999", &out), 2);
    EXPECT_EQ(run_cli("netcheck --server 127.0.0.1 --timeout x", &out), 2);
    EXPECT_EQ(run_cli("frobnicate", &out), 2);
}

}  // namespace
