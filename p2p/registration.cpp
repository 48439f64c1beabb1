// Registration with the rendezvous server. Runs on the engine's main-loop thread; the replies
// that move it forward are handled on the server receive thread (server_messages.cpp).
#include "p2p/registration.h"

#include <algorithm>
#include <cstdint>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "p2p/engine.h"
#include "p2p/net.h"
#include "p2p/scan.h"
#include "p2p/server_messages.h"

namespace {

constexpr int64_t PACING_SECONDS = 5;
constexpr int32_t RETRY_LIMIT = 10;
constexpr int PORT_TRIES = 1024;

// Pacing and retry limit shared by the four sending steps (`what` they send, for the log).
// True when the step may send now.
bool may_send(EngineState& engine, int64_t last_sent, int64_t now, const char* what) {
    if (last_sent <= now && now < last_sent + PACING_SECONDS) return false;
    if (engine.retry_count.load() >= RETRY_LIMIT) {
        // A name that does not resolve sent nothing: that is the reason already written.
        if (engine.trouble.load() != ENGINE_TROUBLE_UNRESOLVED) {
            engine_note_trouble(engine, ENGINE_TROUBLE_NO_ANSWER, "no rendezvous server answered %d %s; starting over",
                                RETRY_LIMIT, what);
        }
        registration_restart(engine);
        return false;
    }
    return true;
}

void chosen_server(EngineState& engine, sockaddr_storage* addr, int* len) {
    std::lock_guard<std::mutex> guard(engine.text_lock);
    *addr = engine.server_addr;
    *len = engine.server_addr_len;
}

int64_t now_us() {
    TimeOfDay now{};
    time_of_day(&now);
    return int64_t{now.seconds} * 1000000 + now.microseconds;
}

// The pause after a refused keepalive, cut into short waits so that stopping the engine is not
// held up by it.
void refusal_pause(EngineState& engine, int32_t seconds) {
    int64_t end = now_us() + int64_t{seconds} * 1000000;
    for (;;) {
        if (engine.stopping.load()) return;
        int64_t left = end - now_us();
        if (left <= 0) return;
        wait_us(static_cast<uint32_t>(std::min<int64_t>(left, 50000)));
    }
}

bool server_list_empty(EngineState& engine) {
    std::lock_guard<std::mutex> guard(engine.server_lock);
    return engine.server_list == nullptr;
}

}  // namespace

bool engine_open_server_socket(EngineState& engine) {
    int32_t sock = 0;
    uint16_t port = 0;
    for (int i = 0; i < PORT_TRIES && sock <= 0; ++i) {
        port = static_cast<uint16_t>(random_range(2000, 65000));
        sock = udp_open(port, nullptr);
    }
    if (sock <= 0) {
        engine.server_socket = 0;
        engine_note_trouble(engine, ENGINE_TROUBLE_NO_PORT, "no UDP port from 2000 to 64999 could be bound");
        return false;
    }
    udp_set_nonblocking(sock);
    engine.local_port = port;
    engine.server_socket = sock;
    return true;
}

void nat_type_offer(EngineState& engine, int32_t value) {
    int32_t current = engine.nat_type.load();
    while (current <= 0 || value < current) {
        if (engine.nat_type.compare_exchange_weak(current, value)) return;
    }
}

void registration_restart(EngineState& engine) {
    // The list goes first: a probe reply that comes in meanwhile then finds no entry to count.
    server_list_free(engine);
    {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        engine.servers_answered = 0;
        engine.nat_type = 0;
    }
    engine.retry_count = 0;
    if (engine.reg_mode.load() < 2) {
        engine.reg_mode = 0;
        engine.register_time = 0;
    }
    engine.keepalive_time_us = 0;

    std::lock_guard<std::mutex> guard(engine.server_socket_lock);
    int32_t sock = engine.server_socket.load();
    udp_close(&sock);
    engine.server_socket = 0;
    engine_open_server_socket(engine);
    engine_wake_server_receiver(engine);
}

void registration_network_changed(EngineState& engine) {
    registration_restart(engine);
    // What was sent on the old path proves nothing about the new one.
    engine.list_request_sent = 0;
    engine.probe_sent = 0;
    engine.register_sent = 0;
    engine.keepalive_sent = 0;
    engine.trouble = ENGINE_TROUBLE_NONE;
    engine.network_restarts.fetch_add(1);
    log_write(LogLevel::notice, "network changed: registering again from local port %u",
              unsigned{engine.local_port.load()});
}

void list_request_step(EngineState& engine) {
    int64_t now = time_seconds();
    if (!may_send(engine, engine.list_request_sent, now, "server list requests")) return;
    sockaddr_in addr{};
    const bool resolved = addr_resolve_ipv4(engine.server_host, engine.server_port, &addr) != 0;
    if (!resolved) {
        char host[4 * sizeof engine.server_host];
        log_escape(engine.server_host, host, sizeof host);
        engine_note_trouble(engine, ENGINE_TROUBLE_UNRESOLVED, "the rendezvous host name \"%s\" does not resolve",
                            host);
    }
    if (resolved && server_list_empty(engine)) {
        {
            // The answer is taken from this address and port only.
            std::lock_guard<std::mutex> guard(engine.text_lock);
            engine.list_server_addr = addr;
        }
        packet_send(engine.sequence_counter, engine.server_socket.load(),
                    reinterpret_cast<const sockaddr*>(&addr), sizeof addr, MSG_SERVER_LIST_REQUEST, "1");
    }
    engine.retry_count.fetch_add(1);
    engine.list_request_sent = now;
}

void probe_step(EngineState& engine) {
    int64_t now = time_seconds();
    if (!may_send(engine, engine.probe_sent, now, "probes")) return;
    // Copied under the lock, sent after releasing it.
    char targets[SERVER_LIST_MAX][16];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        for (ServerEntry* e = engine.server_list; e && count < SERVER_LIST_MAX; e = e->next)
            memcpy(targets[count++], e->ipv4_text, sizeof e->ipv4_text);
    }
    for (int i = 0; i < count; ++i) {
        // Listed addresses are dotted texts (server_list_add): no name is ever resolved here.
        sockaddr_in to{};
        uint32_t address = 0;
        if (scan_dotted_ipv4(targets[i], &address)) {
            to.sin_family = AF_INET;
            to.sin_port = htons(engine.server_port);
            to.sin_addr.s_addr = address;
            packet_send(engine.sequence_counter, engine.server_socket.load(),
                        reinterpret_cast<const sockaddr*>(&to), sizeof to, MSG_PROBE, nullptr);
        }
        if ((i + 1) % 5 == 0) wait_us(20000);
    }
    engine.retry_count.fetch_add(1);
    engine.probe_sent = now;
}

void nat_test_step(EngineState& engine) {
    {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        if (engine.server_count < 2) {
            engine.nat_type = -1;
            return;
        }
    }
    for (int i = 0; i < 10 && engine.servers_answered.load() < 2; ++i) {
        if (engine.stopping.load()) return;
        wait_us(100000);
    }
    if (engine.servers_answered.load() < 2) {
        engine.nat_type = -2;
        return;
    }

    // The second server: the fastest answered one that is not the chosen server.
    char chosen_text[100];
    {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        memcpy(chosen_text, engine.server_addr_text, sizeof chosen_text);
    }
    char second[16] = {};
    {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        const ServerEntry* best = nullptr;
        for (const ServerEntry* e = engine.server_list; e; e = e->next) {
            if (e->delay_us == 0 || strcmp(e->ipv4_text, chosen_text) == 0) continue;
            if (best == nullptr || e->delay_us < best->delay_us) best = e;
        }
        if (best) memcpy(second, best->ipv4_text, sizeof second);
    }
    if (second[0] == '\0') {
        engine.nat_type = -3;
        return;
    }

    sockaddr_storage server{};
    int server_len = 0;
    chosen_server(engine, &server, &server_len);
    const uint16_t port = engine.server_port;
    int32_t socks[3];
    for (int i = 0; i < 3; ++i) {
        socks[i] = udp_socket();
        if (i == 1)
            packet_send_ipv4(engine.sequence_counter, socks[i], second,
                             static_cast<uint16_t>(port + 1), MSG_NAT_OPEN, nullptr);
        if (i == 2)
            packet_send_ipv4(engine.sequence_counter, socks[i], second, port, MSG_NAT_OPEN, nullptr);
        char payload[100];
        snprintf(payload, sizeof payload, "%s|%d|%d", second, port, i + 1);
        packet_send(engine.sequence_counter, socks[i], reinterpret_cast<const sockaddr*>(&server),
                    server_len, MSG_NAT_TEST_REQUEST, payload);
    }

    for (int pass = 0; pass < 10 && !engine.stopping.load(); ++pass) {
        bool ready[3] = {};
        int r = udp_wait_readable(socks, 3, 100, ready);
        if (r < 0) {
            wait_us(10000);
            continue;
        }
        if (r == 0) continue;
        for (int j = 0; j < 3; ++j) {
            if (!ready[j]) continue;
            uint8_t reply[100];
            sockaddr_storage from{};
            int from_len = sizeof from;
            int n = udp_recvfrom(socks[j], reply, sizeof reply, &from, &from_len);
            // Only the type and the length are looked at, and only in a whole header.
            if (n < PACKET_HEADER_SIZE) continue;
            PacketHeader header = packet_header_read(reply);
            if (header.type != MSG_NAT_TEST_REPLY || header.length == 0) continue;
            // The servers route the replies; they come from a listed server's address (which
            // port is theirs to choose). A reply from anyone else would only pretend the NAT
            // lets more in than it does.
            const auto* sender = reinterpret_cast<const sockaddr*>(&from);
            if (server_is_listed(engine, sender, from_len, true))
                nat_type_offer(engine, 2 + j);
            else
                engine_log_refused(engine, header.type, sender, from_len, "not a listed server");
        }
        if (engine.nat_type.load() == 2) break;
    }
    for (int32_t& s : socks) udp_close(&s);

    int32_t unknown = 0;
    engine.nat_type.compare_exchange_strong(unknown, -4);
}

void register_step(EngineState& engine) {
    int64_t now = time_seconds();
    if (!may_send(engine, engine.register_sent, now, "registrations")) return;
    sockaddr_storage server{};
    int server_len = 0;
    char identity[100];
    {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        server = engine.server_addr;
        server_len = engine.server_addr_len;
        memcpy(identity, engine.identity, sizeof identity);
    }
    packet_send(engine.sequence_counter, engine.server_socket.load(),
                reinterpret_cast<const sockaddr*>(&server), server_len, MSG_REGISTER, identity);
    engine.retry_count.fetch_add(1);
    engine.register_sent = now;
}

void keepalive_step(EngineState& engine) {
    int64_t now = time_seconds();
    if (engine.keepalive_sent <= now && now < engine.keepalive_sent + PACING_SECONDS) return;
    if (engine.keepalive_interval.load() == 0) {  // the server refused the last keepalive
        engine.keepalive_interval = 30;
        int32_t pause = random_range(5, 60);
        engine_note_trouble(engine, ENGINE_TROUBLE_REFUSED,
                            "the rendezvous server refused the keepalive; starting over in %d s", pause);
        refusal_pause(engine, pause);
        if (engine.stopping.load()) return;
        registration_restart(engine);
        return;
    }
    if (engine.retry_count.load() >= RETRY_LIMIT) {
        engine_note_trouble(engine, ENGINE_TROUBLE_NO_ANSWER, "no rendezvous server answered %d keepalives; starting over",
                            RETRY_LIMIT);
        registration_restart(engine);
        return;
    }
    TimeOfDay last = engine_keepalive_time(engine);
    uint32_t e = elapsed_us(&last);
    if (e != 0 && e <= static_cast<uint32_t>(engine.keepalive_interval.load()) * 1000000u) return;

    sockaddr_storage server{};
    int server_len = 0;
    // Room for the longest identity (99 characters) and every number, so a long identity never
    // cuts off the fields behind it.
    char payload[160];
    {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        server = engine.server_addr;
        server_len = engine.server_addr_len;
        if (engine.reg_mode.load() == 2)
            snprintf(payload, sizeof payload, "%s|%d|%d|%d|%d|1", engine.identity, 22,
                     engine.nat_type.load(), 2, 0);
        else
            snprintf(payload, sizeof payload, "%s|%d|%d|%d|%d|0", engine.identity, 22,
                     engine.nat_type.load(), 2, 0);
    }
    packet_send(engine.sequence_counter, engine.server_socket.load(),
                reinterpret_cast<const sockaddr*>(&server), server_len, MSG_KEEPALIVE, payload);
    engine.retry_count.fetch_add(1);
    engine.keepalive_sent = now;
}

int64_t registration_next_due_us(EngineState& engine, int64_t now) {
    if (server_list_empty(engine) || engine.servers_answered.load() == 0 || engine.nat_type.load() == 0)
        return now;
    const int64_t second = 1000000;
    const int64_t now_s = now / second;
    int64_t due = INT64_MAX;
    int32_t mode = engine.reg_mode.load();
    if (mode < 2) {
        int64_t registered = engine.register_time.load();
        int64_t again = registered + engine.register_interval.load();
        if (registered == 0 || again <= now_s) return now;
        due = again * second;
    }
    if (mode >= 1) {
        if (engine.keepalive_interval.load() == 0) return now;  // refused: the step pauses itself
        // keepalive_step sends (or, after too many unanswered, starts over) once the pacing is
        // over and the last reply is older than the interval; a reply that comes sets a new
        // deadline (the receive thread wakes the loop).
        int64_t paced = engine.keepalive_sent > now_s ? now : (engine.keepalive_sent + PACING_SECONDS) * second;
        int64_t last = engine.keepalive_time_us.load();
        int64_t interval = int64_t{engine.keepalive_interval.load()} * second;
        int64_t keepalive = last > 0 && last <= now ? std::max(paced, last + interval + 1) : paced;
        due = std::min(due, keepalive);
        // engine_online turns false once the calendar second passes last + interval + 30.
        if (last > 0) {
            int64_t offline = (last / second + engine.keepalive_interval.load() + 31) * second;
            if (offline > now) due = std::min(due, offline);
        }
    }
    return due;
}

void registration_step(EngineState& engine) {
    if (server_list_empty(engine)) {
        list_request_step(engine);
        return;
    }
    if (engine.servers_answered.load() == 0) {
        probe_step(engine);
        return;
    }
    if (engine.nat_type.load() == 0) {
        nat_test_step(engine);
        return;
    }
    int32_t mode = engine.reg_mode.load();
    if (mode < 2) {
        int64_t registered = engine.register_time.load();
        if (registered == 0 || registered + engine.register_interval.load() <= time_seconds()) {
            register_step(engine);
            return;
        }
    }
    if (mode >= 1) keepalive_step(engine);
}
