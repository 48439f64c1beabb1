// The engine's one state record, shared by the rendezvous client (registration, server
// messages) and the peer sessions. p2p_* calls bind the process's record (engine_state());
// internal steps take the record they work on, so they can be tested on a local one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>

#include "p2p/p2p.h"
#include "p2p/runtime.h"
#include "p2p/wire.h"

struct Session;  // p2p/session/session.h

// One rendezvous server known from the server list.
struct ServerEntry {
    char ipv4_text[16];
    char ipv6_text[32];
    uint32_t delay_us;        // 0 while the server has not answered a probe
    char reflexive_text[98];  // our address as this server saw it
    uint16_t reflexive_port;
    ServerEntry* next;
};

struct EngineState {
    std::atomic<int32_t> running{0};
    Thread thread_main, thread_server_rx, thread_peer_rx, thread_sender;
    EngineCallbacks callbacks{};

    char server_host[102]{};
    uint16_t server_port = 0;

    // Texts and addresses written by the server receive thread and read elsewhere: guarded by
    // text_lock, a leaf lock (nothing else is taken while it is held).
    std::mutex text_lock;
    char server_addr_text[100]{};
    sockaddr_storage server_addr{};
    int32_t server_addr_len = 0;
    char identity[100]{};

    std::mutex server_lock;  // guards server_list and every entry
    ServerEntry* server_list = nullptr;
    std::atomic<int32_t> servers_answered{0};

    std::atomic<int64_t> register_time{0};
    std::atomic<int32_t> reg_mode{0};
    std::atomic<int32_t> reg_session_limit{0};
    std::atomic<int32_t> reg_session_bonus{0};
    std::atomic<int32_t> register_interval{0};
    std::atomic<int32_t> nat_type{0};
    std::atomic<uint16_t> local_port{0};
    std::atomic<int32_t> server_socket{0};
    PacketSequence sequence_counter{0};
    std::atomic<int32_t> retry_count{0};
    std::atomic<int64_t> keepalive_time_us{0};  // time of day of the last accepted keepalive reply
    std::atomic<int32_t> keepalive_interval{0};
    std::atomic<int32_t> keepalive_limit{0};

    // Session table (p2p/session/).
    std::recursive_mutex session_lock;
    Session* sessions = nullptr;
    int32_t last_session_id = 0;
    std::atomic<int32_t> session_count{0};

    // When each kind of request was last sent (calendar seconds); kept across p2p_init.
    int64_t list_request_sent = 0;
    int64_t probe_sent = 0;
    int64_t register_sent = 0;
    int64_t keepalive_sent = 0;
};

EngineState& engine_state();
