// Engine lifecycle: p2p_init, p2p_shutdown, p2p_online, and the four engine threads.
#include "p2p/engine.h"
#include "base/runtime.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "p2p/net.h"
#include "p2p/registration.h"
#include "p2p/server_messages.h"
#include "p2p/session/receive.h"
#include "p2p/session/session.h"
#include "p2p/session/stream.h"

namespace {

EngineState g_engine;

// The main loop's shortest and longest wait: steps that pace themselves run every 50 ms at
// most; when nothing is due it still looks once a second (a step of the time of day moves
// deadlines it computed earlier).
constexpr uint32_t MAIN_LOOP_WAIT_US = 50000;
constexpr uint32_t MAIN_LOOP_IDLE_US = 1000000;
constexpr int SERVER_SELECT_MS = 20;


void server_receive_pass(EngineState& engine, uint8_t* buffer, int capacity) {
    // The server socket and the loop's wake-up: with a wake-up the wait lasts until a datagram
    // comes or the socket changes, else it is cut into short slices.
    int32_t socks[2] = {engine.server_socket.load(), engine.server_wake.load()};
    const int count = socks[1] > 0 ? 2 : 1;
    int32_t sock = socks[0];
    if (sock <= 0 && count == 1) {  // the restart found no port; try again after the next one
        wait_us(SERVER_SELECT_MS * 1000);
        return;
    }
    bool ready_list[2] = {false, false};
    int r = udp_wait_readable(socks, count, count == 2 ? -1 : SERVER_SELECT_MS, ready_list);
    if (r < 0) {
        wait_us(10000);
        return;
    }
    if (count == 2 && ready_list[1]) os_wake_clear(socks[1]);
    bool ready = sock > 0 && ready_list[0];
    if (r == 0 || !ready) return;
    sockaddr_storage from{};
    int from_len = sizeof from;
    int size;
    {
        // The number we waited on may have been closed by a restart meanwhile and even handed
        // out again; read only while it is still the server socket.
        std::lock_guard<std::mutex> guard(engine.server_socket_lock);
        if (engine.server_socket.load() != sock) return;
        // One byte more than the largest datagram, so an oversized one can be told apart.
        size = udp_recvfrom(sock, buffer, PACKET_MAX_SIZE + 1, &from, &from_len);
    }
    if (size <= 0 || size > PACKET_MAX_SIZE) return;
    server_dispatch(engine, sock, buffer, size, capacity, reinterpret_cast<const sockaddr*>(&from),
                    from_len);
    // An answer may move registration on or set a new keepalive deadline: the main loop works
    // it out now rather than at the deadline it computed before.
    engine_wake_main(engine);
}

int64_t time_of_day_us() {
    TimeOfDay now{};
    time_of_day(&now);
    return int64_t{now.seconds} * 1000000 + now.microseconds;
}

}  // namespace

uint32_t engine_main_wait_us(EngineState& engine) {
    int64_t now = time_of_day_us();
    int64_t due = std::min(registration_next_due_us(engine, now), session_next_due_us(engine, now));
    int64_t wait = due == INT64_MAX ? MAIN_LOOP_IDLE_US : due - now;
    // Whole milliseconds, rounded up, so the loop never wakes just before its deadline.
    wait = (wait + 999) / 1000 * 1000;
    return static_cast<uint32_t>(std::clamp<int64_t>(wait, MAIN_LOOP_WAIT_US, MAIN_LOOP_IDLE_US));
}

namespace {

void engine_main_loop(EngineState& engine) {
    bool was_online = false;
    while (engine.running.load()) {
        if (engine.network_changed.exchange(false)) registration_network_changed(engine);
        registration_step(engine);
        if (!engine.running.load()) break;
        engine_note_online(engine, &was_online);
        session_tick(engine);
        wait_us_or_woken(engine.main_wake, engine_main_wait_us(engine));
    }
}

// Thread bodies. Each counts itself out as its very last action, after which it no longer
// touches anything the engine frees.
void main_thread() {
    EngineState& engine = engine_state();
    engine_main_loop(engine);
    engine.threads_alive.fetch_sub(1);
}

void server_rx_thread() {
    EngineState& engine = engine_state();
    uint8_t buffer[PACKET_MAX_SIZE + 2];
    while (engine.running.load()) server_receive_pass(engine, buffer, sizeof buffer);
    engine.threads_alive.fetch_sub(1);
}

void peer_rx_thread() {
    peer_receive_loop();
    engine_state().threads_alive.fetch_sub(1);
}

void sender_thread() {
    stream_sender_loop();
    engine_state().threads_alive.fetch_sub(1);
}

void start_thread(EngineState& engine, Thread& slot, void (*routine)()) {
    slot = thread_start(routine);
    if (!slot) engine.threads_alive.fetch_sub(1);  // never ran, never counts itself out
}

// Threads of an earlier run that outlived their bounded join (blocked in a callback, say) may
// still read the record; it is cleared only once they are gone. Bounded like a join.
bool wait_for_stale_threads(EngineState& engine) {
    for (int i = 0; i < 200 && engine.threads_alive.load() > 0; ++i) wait_us(10000);
    return engine.threads_alive.load() == 0;
}

}  // namespace

EngineState& engine_state() { return g_engine; }

void engine_wake_peer_receiver(EngineState& engine) { os_wake_signal(engine.peer_wake.load()); }

void engine_wake_server_receiver(EngineState& engine) { os_wake_signal(engine.server_wake.load()); }

void engine_wake_main(EngineState& engine) { wake_signal(engine.main_wake); }

void engine_note_session_news(EngineState& engine, int32_t id) {
    if (engine.callbacks.on_session_news) engine.callbacks.on_session_news(id);
}

void engine_reset(EngineState& engine) {
    engine.running = 0;
    engine.stopping = false;
    engine.callbacks = EngineCallbacks{};
    memset(engine.server_host, 0, sizeof engine.server_host);
    engine.server_port = 0;
    {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        memset(engine.server_addr_text, 0, sizeof engine.server_addr_text);
        memset(&engine.server_addr, 0, sizeof engine.server_addr);
        engine.server_addr_len = 0;
        memset(engine.identity, 0, sizeof engine.identity);
        memset(&engine.list_server_addr, 0, sizeof engine.list_server_addr);
        engine.listed_count = 0;
    }
    {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        engine.server_list = nullptr;
        engine.server_count = 0;
        engine.servers_answered = 0;
    }
    engine.register_time = 0;
    engine.reg_mode = 0;
    engine.reg_session_limit = 0;
    engine.reg_session_bonus = 0;
    engine.register_interval = 0;
    engine.nat_type = 0;
    engine.local_port = 0;
    engine.server_socket = 0;
    engine.sequence_counter = 0;
    engine.retry_count = 0;
    engine.keepalive_time_us = 0;
    engine.keepalive_interval = 0;
    engine.keepalive_limit = 0;
    engine.network_changed = false;
    engine.network_restarts = 0;
    engine.trouble = ENGINE_TROUBLE_NONE;
    {
        std::lock_guard<std::recursive_mutex> guard(engine.session_lock);
        engine.sessions = nullptr;
        engine.session_count = 0;
    }
}

TimeOfDay engine_keepalive_time(const EngineState& engine) {
    int64_t us = engine.keepalive_time_us.load();
    return TimeOfDay{static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
}

void engine_log_refused(EngineState& engine, uint16_t type, const sockaddr* from, int from_len,
                        const char* why) {
    if (!log_enabled(LogLevel::notice)) return;
    int32_t held_back = 0;
    if (!log_limit_pass(engine.refused_log, time_seconds(), 20, 60, &held_back)) return;
    char address[20] = "?";
    uint16_t port = 0;
    addr_to_text(from, from_len, address, sizeof address, &port);
    if (held_back > 0)
        log_write(LogLevel::notice, "dropped %s from %s:%u: %s (%d lines like this held back before)",
                  packet_type_name(type), address, unsigned{port}, why, held_back);
    else
        log_write(LogLevel::notice, "dropped %s from %s:%u: %s", packet_type_name(type), address,
                  unsigned{port}, why);
}

void engine_note_trouble(EngineState& engine, EngineTrouble trouble, const char* format, ...) {
    if (engine.trouble.exchange(trouble) == trouble || !log_enabled(LogLevel::notice)) return;
    if (!log_limit_pass(engine.registration_log, time_seconds(), 10, 60, nullptr)) return;
    char text[LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_write(LogLevel::notice, "not online: %s", text);
}

void engine_note_online(EngineState& engine, bool* was_online) {
    const bool online = engine_online(engine) > 0;
    if (online == *was_online) return;
    *was_online = online;
    char server[100];
    {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        copy_text(server, engine.server_addr_text);
    }
    if (online) engine.trouble = ENGINE_TROUBLE_NONE;  // the next trouble is news again
    if (!log_limit_pass(engine.registration_log, time_seconds(), 10, 60, nullptr)) return;
    if (online) {
        log_write(LogLevel::notice, "online: the rendezvous server %s answers (NAT type %d)", server,
                  engine.nat_type.load());
    } else {
        log_write(LogLevel::notice, "no longer online: the rendezvous server %s stopped answering", server);
    }
}

int engine_online(const EngineState& engine) {
    if (engine.server_socket.load() <= 0) return -1;
    int32_t mode = engine.reg_mode.load();
    if (mode == -1) return -2;
    if (mode == 0) return 0;
    TimeOfDay last = engine_keepalive_time(engine);
    if (last.seconds <= 0) return 0;
    int64_t deadline = int64_t{last.seconds} + engine.keepalive_interval.load() + 30;
    return time_seconds() <= deadline ? 1 : 0;
}

void engine_report(EngineState& engine, EngineReport* out) {
    memset(out, 0, sizeof *out);
    out->online = engine_online(engine);
    out->nat_type = engine.nat_type.load();
    out->reg_mode = engine.reg_mode.load();
    out->local_port = engine.local_port.load();
    out->keepalive_interval = engine.keepalive_interval.load();
    {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        copy_text(out->identity, engine.identity);
        copy_text(out->server_addr_text, engine.server_addr_text);
    }
    std::lock_guard<std::mutex> guard(engine.server_lock);
    for (ServerEntry* e = engine.server_list; e && out->server_count < SERVER_LIST_MAX; e = e->next) {
        EngineServerReport& r = out->servers[out->server_count++];
        copy_text(r.ipv4_text, e->ipv4_text);
        copy_text(r.reflexive_text, e->reflexive_text);
        r.reflexive_port = e->reflexive_port;
        r.delay_us = e->delay_us;
    }
}

int p2p_init(const char* server_host, uint16_t server_port, const char* identity,
             const EngineCallbacks* callbacks) {
    EngineState& engine = engine_state();
    if (engine.running.load()) p2p_shutdown();  // a second start without a stop
    if (!wait_for_stale_threads(engine)) return -2;
    // Lists that an earlier stop had to leave to a thread that outlived its join.
    server_list_free(engine);
    if (engine.sessions) session_free_all(engine);
    int32_t old_socket = engine.server_socket.load();
    if (old_socket > 0) udp_close(&old_socket);

    engine_reset(engine);
    if (server_host == nullptr || server_port == 0) return -1;
    copy_text(engine.server_host, server_host);
    engine.server_port = server_port;
    if (identity != nullptr && identity[0] != '\0') {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        copy_text(engine.identity, identity);
    } else {
        engine.reg_mode = 2;
    }
    if (!engine_open_server_socket(engine)) return -2;
    if (callbacks != nullptr) engine.callbacks = *callbacks;
    engine.keepalive_interval = 30;

    for (std::atomic<int32_t>* wake : {&engine.peer_wake, &engine.server_wake}) {
        if (wake->load() <= 0) *wake = os_wake_open();
    }
    engine.threads_alive = 4;
    engine.running = 1;
    start_thread(engine, engine.thread_main, main_thread);
    start_thread(engine, engine.thread_server_rx, server_rx_thread);
    start_thread(engine, engine.thread_peer_rx, peer_rx_thread);
    start_thread(engine, engine.thread_sender, sender_thread);
    return 0;
}

// The threads are told to stop and joined before anything they walk is freed: every loop
// notices `running` within one wait (the receive loops, the main loop and the sender are woken;
// the slices of the NAT test and of the refusal pause), so the joins
// are short. Should a thread outlive its 2-s join, the
// session table and server list are left in place rather than freed under it; the next
// p2p_init frees them once that thread is gone.
void p2p_shutdown() {
    EngineState& engine = engine_state();
    engine.stopping = true;
    engine.running = 0;
    // The loops that wait for something to happen learn that the engine stops.
    engine_wake_peer_receiver(engine);
    engine_wake_server_receiver(engine);
    engine_wake_main(engine);
    stream_sender_wake();
    for (Thread* t : {&engine.thread_main, &engine.thread_server_rx, &engine.thread_peer_rx,
                      &engine.thread_sender}) {
        if (*t) thread_join(*t);
    }
    {
        std::lock_guard<std::mutex> guard(engine.server_socket_lock);
        int32_t sock = engine.server_socket.load();
        udp_close(&sock);
        engine.server_socket = 0;
    }
    if (engine.threads_alive.load() != 0) return;
    session_free_all(engine);
    server_list_free(engine);
}

int p2p_online() { return engine_online(engine_state()); }

void p2p_network_changed() {
    EngineState& engine = engine_state();
    // Not online from now on: whoever asks next must not open a session on the old path before
    // the main loop has started over.
    engine.keepalive_time_us = 0;
    engine.network_changed = true;
    engine_wake_main(engine);  // the main loop starts over now, not at its next deadline
}
