// A session: the engine's link to one remote peer (in this system a VPN gateway), its state,
// the candidate addresses learned while setting it up, the established path, and its two
// stream halves. Sessions live on the engine's list under session_lock.
//
// Who may touch a session, and how it stays alive:
// - The list links (`sessions`, `next`) change only with both session_lock and
//   session_table_lock held (insert at the head, unlink). Passes over the list (the 50 ms tick,
//   the receive pass, the sender pass) hold session_lock; the public calls that must not wait
//   for a pass (p2p_query, p2p_recv, p2p_send, p2p_send_frame) and the receive thread's
//   socket snapshot hold only session_table_lock, and only for a moment.
// - Such a call pins the session (`pins` + 1 under session_table_lock) and unpins it when done.
//   The list itself holds one pin. p2p_close and session_free_all unlink the session and drop
//   the list's pin; whoever drops the last pin frees the streams and the record, so a session
//   is never freed under a caller that is still using it. The receive pass also pins the
//   session it dispatches to: data frames are delivered with session_lock released, and the
//   frame callback may close sessions.
// - `io_lock` guards what p2p_send_frame and p2p_query read outside session_lock and the
//   handlers change: closing `socket`, and the established path (`peer_addr`, `peer_port`,
//   `peer_sockaddr`, `peer_sockaddr_len`, `alt_sockaddr`). Writers hold session_lock too, so
//   readers that run under session_lock need no io_lock. A frame is therefore never sent on a
//   descriptor that was closed (and possibly reused), nor to a half-written address.
//
// Who may speak for the peer: once a session has a path, only its established endpoints (the
// path in use and the source of the answer that set it, session_is_peer) may keep it alive,
// close it, feed its stream or hand it frames; greetings still come from anyone who names the
// session, as punching needs; an answer to a greeting counts only when it echoes the time stamp
// of a greeting this session sent (`greetings`).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include "platform/socket.h"

#include "p2p/engine.h"
#include "base/runtime.h"

struct SendStream;  // p2p/session/stream.h
struct RecvStream;

constexpr int SESSION_PROTOCOL_VERSION = 22;
// Sessions that peers start are few by nature (this client takes none on purpose); no
// registration reply raises this. The lab gateway sets its own (SessionHooks).
constexpr int SESSION_PEER_STARTED_MAX = 4;
// A failed session that a peer started, which no caller knows of, is freed this long after it
// failed (long enough for an owner that polls, such as the lab gateway, to see the failure).
constexpr uint32_t SESSION_PEER_STARTED_LINGER_US = 10'000'000;
// Greetings remembered per session, so that an answer can be checked against what was sent: at
// least the last several punching rounds.
constexpr int SESSION_GREETINGS_KEPT = 128;

// One greeting this session sent: the time stamp of its header, which the answer echoes, and
// where it went.
struct SentGreeting {
    int32_t seconds;
    int32_t microseconds;
    sockaddr_in to;
};
constexpr int SESSION_MAX_FRAME = P2P_MAX_FRAME;  // payload bytes of one MSG_DATAGRAM
// Socket buffers of a session each way: a burst of full-size frames queues rather than drops.
constexpr int SESSION_SOCKET_BUFFER = 2 << 20;

struct Session {
    int32_t id = 0;
    std::atomic<int32_t> state{0};   // SessionState
    std::atomic<int32_t> path{0};    // 0 none; 1 local, 2 public, 3 list 3, 4 list 4
    uint16_t socket_port = 0;
    std::atomic<int32_t> socket{0};  // closed only through session_close_socket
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
    std::atomic<int32_t> peer_nat_type{0};
    int32_t peer_version = 0;
    uint16_t peer_local_port = 0;
    char lan_candidates[102]{};
    char public_candidates[200]{};
    uint16_t learned_from = 0;  // where the endpoints learned from greetings start in it
    char candidates3[100]{};
    char candidates4[200]{};
    char alt_addr[100]{};
    uint16_t peer_port = 0;          // io_lock
    char peer_addr[100]{};           // io_lock
    sockaddr_storage peer_sockaddr{};  // io_lock
    int32_t peer_sockaddr_len = 0;     // io_lock
    sockaddr_in alt_sockaddr{};      // io_lock; where the answer that set the path came from
    SentGreeting greetings[SESSION_GREETINGS_KEPT]{};  // a ring, the newest at greetings_sent - 1
    uint32_t greetings_sent = 0;
    TimeOfDay failed_time{};   // peer-started sessions: when the tick first saw them failed
    SendStream* send_stream = nullptr;
    RecvStream* recv_stream = nullptr;
    Session* next = nullptr;

    std::mutex io_lock;
    int32_t pins = 0;        // under session_table_lock; the list holds one
    bool peer_started = false;  // created at a peer's request (never handed to the caller)
    // Set when the session sends its first data frame: only then does its socket get the big
    // buffers (SESSION_SOCKET_BUFFER) that bursts of frames need.
    std::atomic<bool> carries_frames{false};
};

// Lab-only observers and policy for sessions that a peer asks for (the lab gateway installs
// them; the client never does). Called on an engine thread with session_lock held, except
// frames_delivered.
enum class PeerSessionAdmission { accept, refuse, ignore };
struct SessionHooks {
    // Decides what to do with a peer's request for a new session: accept it, refuse it (this
    // side answers through the server with a negative session id), or ignore it.
    PeerSessionAdmission (*admit)(void* context, const char* peer_serial) = nullptr;
    // A peer-started session was created with this id.
    void (*created)(void* context, int32_t id, const char* peer_serial) = nullptr;
    // The data frames of one receive batch have all been handed to on_datagram (receive
    // thread, session_lock not held): what on_datagram held back for the batch can go now.
    void (*frames_delivered)(void* context) = nullptr;
    // When set, greetings are never answered (provokes the peer's punching failure).
    bool silent_greetings = false;
    // Ports in the texts this side sends are printed as signed 16-bit numbers ("%hd", as some
    // peers print them: 40000 goes out as -25536).
    bool signed_ports = false;
    // Session sockets are bound to ports from this range (both ends included) when it is set.
    uint16_t session_port_low = 0, session_port_high = 0;
    // How many sessions that peers started may exist at once; 0 means SESSION_PEER_STARTED_MAX.
    int peer_session_limit = 0;
    void* context = nullptr;
};

// Lookup by id. The caller holds session_lock or session_table_lock.
Session* find_session(EngineState& engine, int32_t id);
// Pins the session with this id (null when unknown); every pin is dropped with session_unpin.
Session* session_pin(EngineState& engine, int32_t id);
void session_unpin(EngineState& engine, Session* session);

// Allocates a zero-filled session for `serial`, binds its socket (random port 2000..64999, up
// to 1024 tries), makes it non-blocking and creates both streams. On failure returns null with
// *error = -2 (memory), -3 (socket), -4 (send stream) or -5 (receive stream), leaving nothing.
Session* session_create(EngineState& engine, const char* serial, int32_t* error);
// Puts a created session on the list and gives it an id, which it returns: a random positive
// number that no live session holds, so that nobody off the path can name a session by guessing.
int32_t session_insert(EngineState& engine, Session* session);

// A copy of a session's established endpoints: the path in use, and the source of the answer
// that set it. `known` is false while the session has no path.
struct PeerEndpoints {
    sockaddr_in path{};
    sockaddr_in alt{};
    bool known = false;
};
// The copy; the caller holds session_lock or the session's io_lock.
PeerEndpoints session_peer_endpoints(const Session& session);
// Whether `from` is one of them (a compare of address and port).
bool peer_endpoints_match(const PeerEndpoints& peer, const sockaddr* from, int from_len);
// Both in one: whether `from` is one of the session's established endpoints (false while it has
// no path). The caller holds session_lock or the session's io_lock.
bool session_is_peer(const Session& session, const sockaddr* from, int from_len);
// Frees a session that was never inserted (socket closed, streams and record freed).
void session_destroy(Session* session);

// The session API on a given engine record; the public p2p_* calls bind the process's record.
int32_t session_open(EngineState& engine, const char* serial);
void session_close(EngineState& engine, int32_t id);
int32_t session_query(EngineState& engine, int32_t id, SessionInfo* info);
int32_t session_recv(EngineState& engine, int32_t id, void* buffer, int32_t capacity);
int32_t session_send(EngineState& engine, int32_t id, const void* data, int32_t length);
int32_t session_send_frame(EngineState& engine, int32_t id, const void* data, int32_t length);
int32_t session_send_frames(EngineState& engine, int32_t id, const FrameRef* frames, int32_t count);
int32_t session_server_address(EngineState& engine, char* buffer, int32_t capacity);

// Closes the session socket (no notice to the peer) and stores 0, under io_lock.
void session_close_socket(Session& session);
// Tells the peer (MSG_PEER_CLOSE when a path exists, then MSG_PEER_BYE on paths 3 and 4) and
// closes the socket. The caller sets `state` first.
void session_shutdown(EngineState& engine, Session& session);
// Frees every session (p2p_shutdown).
void session_free_all(EngineState& engine);
// The 50 ms work of the engine's main loop over every session whose socket is open.
void session_tick(EngineState& engine);
// When session_tick has something to do next (time-of-day microseconds, INT64_MAX: nothing):
// `now_us` while any session is being set up, punched, probed or waits to be freed; with only
// established sessions, their next keepalive or measurement.
int64_t session_next_due_us(EngineState& engine, int64_t now_us);

// Lab hooks of the engine record (null = none).
void session_set_hooks(EngineState& engine, const SessionHooks* hooks);
