// A session: the engine's link to one remote peer (in this system a VPN gateway), its state,
// the candidate addresses learned while setting it up, the established path, and its two
// stream halves. Sessions live on the engine's list under session_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/socket.h>

#include "p2p/engine.h"
#include "p2p/runtime.h"

struct SendStream;  // p2p/session/stream.h
struct RecvStream;

struct Session {
    int32_t id = 0;
    std::atomic<int32_t> state{0};   // SessionState
    std::atomic<int32_t> path{0};    // 0 none; 1 local, 2 public, 3 list 3, 4 list 4
    uint16_t socket_port = 0;
    std::atomic<int32_t> socket{0};
    TimeOfDay request_time{};
    int32_t request_count = 0;
    int32_t accepted = 0;
    TimeOfDay punch_time{};
    int32_t punch_count = 0;
    std::atomic<uint32_t> rtt_us{0};
    TimeOfDay link_reply_time{};
    TimeOfDay link_sent_time{};
    int32_t link_misses = 0;
    char peer_serial[100]{};
    int32_t peer_session = 0;
    int32_t peer_nat_type = 0;
    int32_t peer_version = 0;
    uint16_t peer_local_port = 0;
    char lan_candidates[102]{};
    char public_candidates[200]{};
    char candidates3[100]{};
    char candidates4[200]{};
    char alt_addr[100]{};
    uint16_t peer_port = 0;
    char peer_addr[100]{};
    sockaddr_storage peer_sockaddr{};
    int32_t peer_sockaddr_len = 0;
    SendStream* send_stream = nullptr;
    RecvStream* recv_stream = nullptr;
    Session* next = nullptr;
};

Session* find_session(EngineState& engine, int32_t id);
void session_shutdown(EngineState& engine, Session& session);
void session_free_all(EngineState& engine);
void session_tick(EngineState& engine);
