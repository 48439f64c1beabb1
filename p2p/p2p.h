// Public calls of the peer-to-peer engine, as the tunnel service uses them. They bind the
// process's engine record; the internal steps they run take the record as a parameter.
#pragma once

#include <cstdint>

// Callbacks given to p2p_init. on_datagram runs on the engine's peer receive thread for every
// data frame that passes its checksum, without session_lock held (it may call any p2p_* call).
// on_batch_end (may be null) runs on the same thread after the last data frame that one receive
// batch of a session delivered: frames that came together can be handed on together.
struct EngineCallbacks {
    void (*on_datagram)(int32_t session_id, const uint8_t* data, int32_t length);
    void* context;  // stored, never used by the engine
    void (*on_batch_end)() = nullptr;
    // May be null. Told that a session has news for p2p_query or p2p_recv: it came up, it
    // failed or was closed, or message stream data arrived. Called on engine threads, possibly
    // with engine locks held: it must only note the news (wake a loop), never call the engine.
    void (*on_session_news)(int32_t session_id) = nullptr;
};

// What p2p_query reports about a session. When state is not 1 only `state` is written.
struct SessionInfo {
    int32_t state;
    int32_t path;
    int32_t nat_type;
    int32_t peer_nat_type;
    char peer_addr[100];
    int32_t peer_port;
    float tx_rate_avg;
    float tx_rate;
    int32_t tx_packets;
    int32_t tx_resent;
    float tx_loss;
    float rx_rate_avg;
    float rx_rate;
    int32_t peer_tx_packets;
    int32_t peer_tx_resent;
    float rx_loss;
    uint32_t rtt_us;  // round trip of the current path in microseconds; 0 = not measured yet
};

// Session states (SessionInfo::state).
enum SessionState : int32_t {
    SESSION_UP = 1,
    SESSION_CONNECTING = 0,
    SESSION_PEER_OFFLINE = -1,
    SESSION_REFUSED = -2,
    SESSION_TIMEOUT = -3,
    SESSION_CLOSED_BY_PEER = -4,
    SESSION_SERVER_SILENT = -6,
    SESSION_PUNCH_FAILED = -7,
    SESSION_PEER_SILENT = -8,
    SESSION_PEER_FULL = -9,
};

// Engine lifecycle.
int p2p_init(const char* server_host, uint16_t server_port, const char* identity,
             const EngineCallbacks* callbacks);
void p2p_shutdown();
int p2p_online();
// The host's network changed under the engine (another uplink, a new address, a resume): the
// registration starts over at once on a fresh socket (new public endpoint, new NAT test)
// instead of waiting for its keepalives to go unanswered. Returns at once; the engine's main
// loop acts on it within one pass. Sessions are left to their owner.
void p2p_network_changed();

// Sessions.
int32_t p2p_open(const char* serial);
void p2p_close(int32_t id);
int32_t p2p_query(int32_t id, SessionInfo* info);
int32_t p2p_recv(int32_t id, void* buffer, int32_t capacity);
int32_t p2p_send(int32_t id, const void* data, int32_t length);
int32_t p2p_send_frame(int32_t id, const void* data, int32_t length);
// A batch of data frames for one session: each goes out as its own datagram, exactly as
// p2p_send_frame would send it, but the batch costs the host as few calls as it allows. Checks
// and results as p2p_send_frame's, for the batch as a whole (-3 also for a count outside
// 1..P2P_FRAME_BATCH or any frame that p2p_send_frame would refuse; then nothing is sent);
// otherwise the number of frames.
constexpr int32_t P2P_FRAME_BATCH = 64;
constexpr int32_t P2P_MAX_FRAME = 1492;  // the longest data one frame datagram carries
struct FrameRef {
    const void* data;
    int32_t length;
};
int32_t p2p_send_frames(int32_t id, const FrameRef* frames, int32_t count);
int32_t p2p_server_address(char* buffer, int32_t capacity);
