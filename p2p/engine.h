// The engine's one state record, shared by the rendezvous client (registration, server
// messages) and the peer sessions. p2p_* calls bind the process's record (engine_state());
// internal steps take the record they work on, so they can be tested on a local one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include "platform/socket.h"

#include "base/log.h"
#include "base/runtime.h"
#include "p2p/p2p.h"
#include "p2p/wire.h"

struct Session;  // p2p/session/session.h
struct SessionHooks;

// One rendezvous server known from the server list.
struct ServerEntry {
    char ipv4_text[16];
    char ipv6_text[32];
    uint32_t delay_us;        // 0 while the server has not answered a probe
    char reflexive_text[98];  // our address as this server saw it
    uint16_t reflexive_port;
    ServerEntry* next;
};

// At most this many servers are kept: a server that keeps sending new lists cannot make the
// engine allocate without bound, and one probe pass stays short.
constexpr int SERVER_LIST_MAX = 100;

struct EngineState {
    std::atomic<int32_t> running{0};
    // Set by p2p_shutdown before `running` is cleared: the long waits of a registration step
    // (NAT test, refusal pause) end early. Steps run on a local record never see it set.
    std::atomic<bool> stopping{false};
    Thread thread_main, thread_server_rx, thread_peer_rx, thread_sender;
    // Engine threads that have not yet returned (set before they start, each one counts itself
    // down as its very last action). p2p_shutdown frees the lists only when this is 0.
    std::atomic<int32_t> threads_alive{0};
    EngineCallbacks callbacks{};

    char server_host[102]{};
    uint16_t server_port = 0;

    // Texts and addresses written by the server receive thread and read elsewhere (the session
    // code included): guarded by text_lock, a leaf lock (nothing else is taken while it is held;
    // it may be taken inside server_lock). Copy what you need and release it.
    std::mutex text_lock;
    char server_addr_text[100]{};
    sockaddr_storage server_addr{};
    int32_t server_addr_len = 0;
    char identity[100]{};
    // Where the last server list request went (the configured server as it resolved then): the
    // only sender whose MSG_SERVER_LIST is taken.
    sockaddr_in list_server_addr{};
    // The addresses of server_list (network order), kept here too so that a sender can be checked
    // against them without server_lock, which is never held together with session_lock.
    uint32_t listed_addresses[SERVER_LIST_MAX]{};
    int32_t listed_count = 0;

    std::mutex server_lock;  // guards server_list, server_count and every entry
    ServerEntry* server_list = nullptr;
    int32_t server_count = 0;
    std::atomic<int32_t> servers_answered{0};

    std::atomic<int64_t> register_time{0};
    std::atomic<int32_t> reg_mode{0};
    std::atomic<int32_t> reg_session_limit{0};
    std::atomic<int32_t> reg_session_bonus{0};
    std::atomic<int32_t> register_interval{0};
    std::atomic<int32_t> nat_type{0};
    std::atomic<uint16_t> local_port{0};
    std::atomic<int32_t> server_socket{0};
    // Held while server_socket is closed or replaced (restart, stop) and while the server
    // receive thread reads from it, so that thread never reads a descriptor number that was
    // closed and handed to someone else in between. A leaf lock: nothing else is taken inside.
    std::mutex server_socket_lock;
    PacketSequence sequence_counter{0};
    std::atomic<int32_t> retry_count{0};
    std::atomic<int64_t> keepalive_time_us{0};  // time of day of the last accepted keepalive reply
    std::atomic<int32_t> keepalive_interval{0};
    std::atomic<int32_t> keepalive_limit{0};
    // Set by p2p_network_changed (any thread), taken by the main loop: the path to the servers
    // moved, so the registration starts over on a fresh socket at once.
    std::atomic<bool> network_changed{false};
    std::atomic<int32_t> network_restarts{0};  // registrations started over for it, for reports

    // Session table (p2p/session/). Session ids are random (see session_insert).
    std::recursive_mutex session_lock;
    Session* sessions = nullptr;
    std::atomic<int32_t> session_count{0};
    // Taken (after session_lock, never before it) to change the list links, and alone for the
    // short lookups that must not wait for a pass over the list; see p2p/session/session.h.
    std::mutex session_table_lock;
    // Largest datagram that goes out in segmented sends of frame batches: lowered when the
    // kernel refuses a size for its route, 0 once it turns out to have no such offload.
    std::atomic<int32_t> frame_segment_limit{65535};
    // Wake-ups of the two receive loops (os_wake_open; 0 where the host has none, then they
    // wait in 20-ms slices): the peer receiver's when the session sockets change, the server
    // receiver's when the server socket is replaced, both when the engine stops. Opened by the
    // first p2p_init and kept for the process's life.
    std::atomic<int32_t> peer_wake{0};
    std::atomic<int32_t> server_wake{0};
    // The main loop's wake-up (engine_wake_main): it sleeps until its next deadline otherwise.
    WakeSignal main_wake;
    // Lab gateway only; kept by p2p_init, so it can be installed before the engine starts.
    std::atomic<const SessionHooks*> session_hooks{nullptr};

    // Lines about datagrams the engine refused (wrong sender, wrong state) pass this limit:
    // whoever sends them must not be able to fill the log. Kept across p2p_init.
    LogLimit refused_log;
    // Why the engine is not online, as last written (an EngineTrouble), and the limit that the
    // lines about registration pass (a server decides part of them).
    std::atomic<int32_t> trouble{0};
    LogLimit registration_log;

    // When each kind of request was last sent (calendar seconds); kept across p2p_init.
    int64_t list_request_sent = 0;
    int64_t probe_sent = 0;
    int64_t register_sent = 0;
    int64_t keepalive_sent = 0;
};

EngineState& engine_state();

// Clears the record as p2p_init does (the four last-sent times survive). Frees nothing: the
// caller makes sure the lists are already empty and no engine thread runs.
void engine_reset(EngineState& engine);

// Wakes the peer receive loop, which then watches the sessions' sockets as they are now.
void engine_wake_peer_receiver(EngineState& engine);
// Wakes the server receive loop, which then waits on the server socket as it is now.
void engine_wake_server_receiver(EngineState& engine);

// Wakes the main loop, which then runs its steps at once and works out its next deadline
// anew: for whatever changed outside its own steps (a session opened or closed, a server's
// answer, a network change noted in the record). Any thread may call it.
void engine_wake_main(EngineState& engine);

// Tells the owner of the callbacks that session `id` has news (EngineCallbacks::on_session_news).
void engine_note_session_news(EngineState& engine, int32_t id);

// How long the main loop sleeps after a pass: until the first registration or session step
// has something to do, at least 50 ms (the steps' finest period) and at most 1 s.
uint32_t engine_main_wait_us(EngineState& engine);

// p2p_online over a given record.
int engine_online(const EngineState& engine);

// Why the engine is not online.
enum EngineTrouble : int32_t {
    ENGINE_TROUBLE_NONE = 0,
    ENGINE_TROUBLE_NO_PORT = 1,     // no UDP port could be bound
    ENGINE_TROUBLE_UNRESOLVED = 2,  // the rendezvous host name does not resolve
    ENGINE_TROUBLE_NO_ANSWER = 3,   // no rendezvous server answers
    ENGINE_TROUBLE_REFUSED = 4,     // the rendezvous server refused the registration or keepalive
};
// Writes why the engine is not online (notice level) when the reason differs from the one
// written last; once the engine is online again the next reason is written anew.
void engine_note_trouble(EngineState& engine, EngineTrouble trouble, const char* format, ...) LOG_FORMAT(3, 4);
// Writes a line when the engine comes online or stops being online; `was_online` keeps the
// last reading (the main loop's).
void engine_note_online(EngineState& engine, bool* was_online);

// Logs (rate-limited) that a datagram of `type` from `from` was dropped, and why.
void engine_log_refused(EngineState& engine, uint16_t type, const sockaddr* from, int from_len,
                        const char* why);

// The keepalive time as a TimeOfDay (seconds 0 = never).
TimeOfDay engine_keepalive_time(const EngineState& engine);

// A consistent copy of what registration found out, for diagnostics (tarnwick-cli netcheck).
struct EngineServerReport {
    char ipv4_text[16];
    char reflexive_text[98];
    uint16_t reflexive_port;
    uint32_t delay_us;
};
struct EngineReport {
    int32_t online;       // engine_online
    int32_t nat_type;
    int32_t reg_mode;
    uint16_t local_port;
    int32_t keepalive_interval;
    char identity[100];
    char server_addr_text[100];  // the chosen server; empty until one answered
    int32_t server_count;        // entries in `servers` (head of the list first)
    EngineServerReport servers[SERVER_LIST_MAX];
};
void engine_report(EngineState& engine, EngineReport* out);
