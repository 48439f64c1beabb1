// Lab stand-in for the VPN gateway, session side: an engine started with the gateway serial as
// its identity, registered with the rendezvous server, that accepts the sessions clients start
// and answers what arrives on them. What it answers with is a GatewayHandler: EchoHandler sends
// every stream message and every data frame back; the tunnel side (login, configuration, TAP
// bridge) is another handler plugged in at the same place.
//
// One gateway per process: the engine it runs on is the process's engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "p2p/session/session.h"

struct GatewayOptions {
    std::string server_host = "127.0.0.1";
    uint16_t server_port = 8888;
    std::string serial;
    bool full = false;       // refuse every session with a negative session id (-9 at the client)
    bool no_answer = false;  // never answer greetings (the client's punching fails: -7)
    // Ports in the texts the engine sends printed as "%hd" prints them (40000 as -25536), as
    // some gateways do.
    bool signed_ports = false;
    // Session sockets bound to ports of this range (both included); 0: anywhere 2000..64999.
    uint16_t session_port_low = 0, session_port_high = 0;
    // Lab only: a Unix datagram socket at this path (mode 0600) takes datagrams to send from a
    // session's own socket to its peer, as if the gateway had sent them. Each message is a
    // 4-byte big-endian session id (0: the newest session) and the datagram's bytes.
    std::string inject_path;
    bool verbose = false;
    // Lab only: the gateway's clock runs this many times faster than real time (the client
    // under test runs with the same factor, so retry delays and time-outs pass quickly).
    double time_scale = 1.0;
    FILE* log = stderr;
};

// A text from the command line or a file (UTF-8) in the gateway's code page (GB18030), as the
// client sends serials, accounts and passwords; bytes that are not UTF-8 are taken as they are.
std::string gateway_code_text(const std::string& utf8);

// Parses a tarnwick-gateway command line; false with a message on bad input. The serial is
// kept in the gateway's code page.
bool gateway_parse_args(int argc, char** argv, GatewayOptions* options, std::string* error);
const char* gateway_usage();

// What the gateway does with the traffic of its sessions. on_frame runs on the engine's peer
// receive thread (every frame of every session waits for it: it must not block); the others on
// the gateway's service thread.
class GatewayHandler {
public:
    virtual ~GatewayHandler() = default;
    virtual void on_session(int32_t id, const char* peer) { (void)id, (void)peer; }
    virtual void on_session_up(int32_t id) { (void)id; }
    // One message of the session's reliable stream.
    virtual void on_message(int32_t id, const uint8_t* data, int length) = 0;
    // One data frame.
    virtual void on_frame(int32_t id, const uint8_t* data, int length) = 0;
    // The frames of one receive batch have all been through on_frame (receive thread).
    virtual void on_frames_delivered() {}
    // The session failed (state < 0) and is about to be closed.
    virtual void on_session_end(int32_t id, int32_t state) { (void)id, (void)state; }
};

// Answers every message and frame with the same bytes.
class EchoHandler : public GatewayHandler {
public:
    void on_message(int32_t id, const uint8_t* data, int length) override;
    void on_frame(int32_t id, const uint8_t* data, int length) override;
};

struct GatewayStats {
    int sessions = 0;   // sessions that peers started
    int refused = 0;
    int up = 0;         // sessions that came up
    int messages = 0;
    int frames = 0;
};

class Gateway {
public:
    Gateway(GatewayOptions options, GatewayHandler* handler);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Starts the engine and the service thread; false (with a message) when it cannot start.
    bool start(std::string* error);
    // Closes every session (telling the peers), then stops the engine.
    void stop();
    // Waits up to timeout_ms for the engine to be registered.
    bool wait_online(int timeout_ms);

    GatewayStats stats() const;
    std::vector<int32_t> sessions() const;

private:
    static PeerSessionAdmission admit(void* context, const char* peer);
    static void created(void* context, int32_t id, const char* peer);
    static void frame(int32_t id, const uint8_t* data, int32_t length);
    static void frames_delivered(void* context);
    static void session_news(int32_t id);
    void service();
    void inject_loop();
    void inject(const uint8_t* message, int size);
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    struct Tracked {
        int32_t id;
        int32_t state;
        std::string peer;
    };

    GatewayOptions options_;
    GatewayHandler* handler_;
    SessionHooks hooks_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
    int inject_fd_ = -1;
    std::thread inject_thread_;
    mutable std::mutex lock_;  // tracked_, pending_, stats_
    std::vector<Tracked> tracked_;
    std::vector<Tracked> pending_;  // created on an engine thread, picked up by service()
    GatewayStats stats_;             // but frames: frames_
    std::atomic<int> frames_{0};
    std::mutex log_lock_;
    WakeSignal wake_;  // service()'s: a session created or with news, stop
};
