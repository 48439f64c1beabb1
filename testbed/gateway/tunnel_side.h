// Lab gateway, tunnel side: a GatewayHandler that speaks the tunnel protocol with its clients.
// It checks logins against an accounts file (one login per account), hands each accepted
// client its configuration, pushes a route list after the client's ready notice, and bridges
// the clients' Ethernet frames into a TAP device attached to a Linux bridge of its namespace
// (or sends them straight back, for tests without a LAN).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/frame_merge.h"
#include "tunnel/frame_segment.h"
#include "testbed/gateway/gateway.h"

struct TunnelSideOptions {
    std::string accounts_file;       // lines "account:password" (UTF-8); empty: no tunnel side
    std::string routes_file;         // text pushed as the route list, as it is; empty: none
    bool force_result = false;       // answer every login with login_result
    int32_t login_result = 1;
    int max_clients = 16;            // further logins are answered "no free connection" (-2)
    // The configuration handed out. Client i (by its line in the accounts file) gets
    // client_ip + i. Defaults fit the lab's gateway LAN (testbed/lab/lab.sh).
    std::string client_ip = "192.168.20.200";
    std::string client_mask = "255.255.255.0";
    std::string lan_ip = "192.168.20.1";
    std::string lan_mask = "255.255.255.0";
    std::string tunnel_gateway;      // empty: lan_ip
    int32_t mtu = 1400;              // handed out as it is, whatever it is
    // After the client's ready notice (and the route list), answer once more with a login reply
    // of this result: a refusal that arrives after the acceptance.
    bool refuse_after_ready = false;
    int32_t refusal = -1;
    std::string bridge;              // attach a TAP device to this bridge; empty: no TAP
    std::string tap_name = "tgw0";
    bool echo_frames = false;        // without a TAP: send each client frame back
    // Turn on IPv4 forwarding in the gateway's network namespace. The client routes the LAN
    // through --tunnel-gateway (the gateway's LAN address by default), so LAN hosts other than
    // the gateway are reached only when the gateway's namespace forwards.
    bool forward = false;
};

// Takes the tunnel side's options out of a tarnwick-gateway command line. `rest` receives the
// other arguments (argv[0] first) for gateway_parse_args. False with a message on bad input.
bool tunnel_side_parse_args(int argc, char** argv, TunnelSideOptions* options,
                            std::vector<char*>* rest, std::string* error);
const char* tunnel_side_usage();

// Reads "account:password" lines (blank lines and lines starting with '#' are skipped; the
// password is everything after the first colon). False with a message when unreadable.
bool read_accounts(const std::string& path, std::vector<std::pair<std::string, std::string>>* out,
                   std::string* error);

class TunnelSide : public GatewayHandler {
public:
    TunnelSide(TunnelSideOptions options, FILE* log);
    ~TunnelSide() override;

    // Loads the accounts and route list and opens the TAP bridge; false with a message.
    bool start(std::string* error);
    void stop();

    void on_message(int32_t id, const uint8_t* data, int length) override;
    void on_frame(int32_t id, const uint8_t* data, int length) override;
    void on_frames_delivered() override;
    void on_session_end(int32_t id, int32_t state) override;

private:
    struct Client {
        std::string account;
        int index = 0;
        bool ready = false;
    };

    void on_login(int32_t id, const uint8_t* payload, int length);
    void send_reply(int32_t id, int32_t result, int index);
    void send_routes(int32_t id);
    int send_tunnel_frame(int32_t id, const uint8_t* frame, int n);
    // Wraps the n-byte frame lying at buffer + 8 in place (buffer: 2048 bytes); returns the
    // message's size.
    static int wrap_frame(uint8_t* buffer, int n);
    void tap_loop();
    static void tap_write(void* context, const VnetHeader& header, const uint8_t* frame, int size);
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    TunnelSideOptions options_;
    FILE* log_;
    // Account texts as the client sends them: in the gateway's code page.
    std::vector<std::pair<std::string, std::string>> accounts_;
    std::string routes_;
    // clients_, macs_. Both frame directions only look (shared); a login, a logout or a source
    // address that moves changes them (exclusive).
    std::shared_mutex lock_;
    std::map<int32_t, Client> clients_;  // logged-in sessions
    std::map<std::array<uint8_t, 6>, int32_t> macs_;  // source addresses learnt from clients
    // The TAP device carries a virtio-net header before every frame; client frames go to it
    // through merger_, on the engine's receive thread only.
    int tap_fd_ = -1;
    std::unique_ptr<FrameMerger> merger_;
    int wake_fd_ = -1;
    std::thread tap_thread_;
    std::atomic<bool> stopping_{false};
    std::mutex log_lock_;
};
