// Lab stand-in for the rendezvous service: server list, probe replies, NAT-test replies, register
// and keepalive replies, session results and the relay of session requests.
//
// NAT-test routing. Every served address has two sockets, at the port and at port + 1. A client's
// three test sockets ask the server they registered with ("chosen") to have the second server
// reply; the reply always leaves from the second server's address at the port itself:
//   test 1: the socket sent nothing to the second server  -> arrives only through a full cone
//   test 2: the socket sent to the second server's port+1 -> arrives through an address-
//           restricted NAT (same address, other port), not a port-restricted one
//   test 3: the socket sent to the second server's port   -> arrives through a port-restricted NAT
// The port + 1 socket only soaks up the NAT_OPEN datagrams (so no ICMP error tears the NAT's
// mapping down). When the second address is served by this process (several --bind addresses),
// the reply is sent directly; when it is another instance listed in the advertised list, this
// instance asks it with a lab-only relay datagram. Instances also share keepalive registrations
// with the other listed instances, so a session request reaches a peer registered elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include "platform/socket.h"
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "p2p/wire.h"

// Lab-only datagrams between cooperating instances (never sent to clients).
enum LabMessageType : uint16_t {
    MSG_LAB_NAT_RELAY = 0x7F04,  // "client-ip:port|test": send it a NAT-test reply
    MSG_LAB_SYNC = 0x7F09,       // "identity|ip:port": this identity keeps alive with me
    MSG_LAB_RELAY = 0x7F13,      // "ip:port|request": forward this session request there
};

struct RendezvousOptions {
    std::vector<std::string> bind_addresses{"127.0.0.1"};  // each served at port and port + 1
    uint16_t port = 8888;
    std::string advertise;  // server-list payload; empty: the bind addresses joined by '|'
    int keepalive_interval = 30;  // seconds, sent in keepalive replies
    int keepalive_limit = 0;      // milliseconds, third field of keepalive replies
    int register_interval = 600;
    int session_limit = 3;
    int session_bonus = 0;
    bool silent = false;            // receive and log, answer nothing
    bool refuse_keepalive = false;  // answer every keepalive with a refusal
    bool refuse_register = false;
    bool force_session_result = false;  // answer every session request with session_result
    int session_result = 1;
    // Ports in the texts sent (probe replies, the requester's endpoint in relayed session
    // requests, NAT-test replies) printed as "%hd" prints them: 40000 as -25536.
    bool signed_ports = false;
    bool verbose = false;  // log every datagram received and sent
    FILE* log = stderr;
};

// What a keepalive said, as the server checked it.
struct RendezvousPeer {
    char identity[100];
    sockaddr_in endpoint;  // where its keepalives come from
    int site;              // index of our socket pair that hears it; -1: registered elsewhere
    sockaddr_in owner;     // the instance it keeps alive with, when site is -1
    int nat_type;
    int flag;              // last keepalive field: 1 identity made by the client, 0 registered
    bool registered;       // a MSG_REGISTER was accepted
    int64_t last_seen_us;
};

struct RendezvousStats {
    int list_requests = 0;
    int probes = 0;
    int nat_requests = 0;
    int nat_replies = 0;  // NAT-test replies sent by this instance
    int registers = 0;
    int keepalives_ok = 0;
    int keepalives_bad = 0;  // keepalives whose fields are not what a client sends
    int session_requests = 0;
    int relays = 0;
    char last_keepalive[200] = {};
};

class RendezvousServer {
public:
    explicit RendezvousServer(RendezvousOptions options);
    ~RendezvousServer();
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;

    // Binds every socket and starts the serving thread; false (with a message) when a socket
    // cannot be bound.
    bool start(std::string* error);
    void stop();  // joins the serving thread (it notices within 20 ms)

    uint16_t port() const { return options_.port; }
    void set_silent(bool on) { silent_ = on; }
    void set_refuse_keepalive(bool on) { refuse_keepalive_ = on; }

    RendezvousStats stats() const;
    bool find_peer(const char* identity, RendezvousPeer* out) const;

private:
    struct Site {
        std::string address;
        in_addr addr{};
        int32_t socks[2] = {0, 0};  // port, port + 1
    };

    void run();
    void handle(int site, int which, uint8_t* buffer, int size, const sockaddr_in& from);
    void on_keepalive(int site, int which, const ReceivedPacket& packet, const sockaddr_in& from);
    void on_nat_test(int site, int which, const ReceivedPacket& packet, const sockaddr_in& from);
    void on_session_request(int site, int which, const ReceivedPacket& packet,
                            const sockaddr_in& from);
    void send(int site, int which, const sockaddr_in& to, uint16_t type, const char* text);
    void logf(const char* format, ...) LOG_FORMAT(2, 3);
    int find_site(const char* address) const;
    bool is_listed(const char* address) const;  // in the advertised list
    RendezvousPeer* peer_slot(const char* identity, bool create);

    RendezvousOptions options_;
    std::vector<Site> sites_;
    std::vector<std::string> listed_;  // advertised addresses
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_;
    std::atomic<bool> refuse_keepalive_;
    PacketSequence sequence_{0};
    mutable std::mutex lock_;  // peers_ and stats_
    std::vector<RendezvousPeer> peers_;
    RendezvousStats stats_;
    std::mutex log_lock_;
};

// Parses a tarnwick-rendezvous command line into options; false with a message on bad input.
bool rendezvous_parse_args(int argc, char** argv, RendezvousOptions* options, std::string* error);
const char* rendezvous_usage();
