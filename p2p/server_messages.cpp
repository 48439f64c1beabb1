// What the rendezvous server sends to the engine's server socket.
#include "p2p/server_messages.h"
#include "base/runtime.h"

#include <cstdio>
#include <cstring>

#include "p2p/engine.h"
#include "p2p/md5.h"
#include "p2p/net.h"
#include "p2p/scan.h"
#include "p2p/session/setup.h"

int is_local_ipv4(const char* text) {
    char list[1024];
    if (local_ipv4_list(list, sizeof list) == 0) return 0;
    char* addresses[20];
    int count = split_fields(list, addresses, 20, ',');
    for (int i = 0; i < count; ++i)
        if (strcmp(addresses[i], text) == 0) return 1;
    return 0;
}

void server_list_free(EngineState& engine) {
    std::lock_guard<std::mutex> guard(engine.server_lock);
    ServerEntry* list = engine.server_list;
    engine.server_list = nullptr;
    engine.server_count = 0;
    {
        std::lock_guard<std::mutex> text(engine.text_lock);
        engine.listed_count = 0;
    }
    while (list) {
        ServerEntry* next = list->next;
        delete list;
        list = next;
    }
}

bool server_is_chosen(EngineState& engine, const sockaddr* from, int from_len) {
    std::lock_guard<std::mutex> guard(engine.text_lock);
    return addr_same_endpoint(from, from_len, reinterpret_cast<const sockaddr*>(&engine.server_addr),
                              engine.server_addr_len);
}

bool server_is_listed(EngineState& engine, const sockaddr* from, int from_len, bool any_port) {
    if (!from || from_len < static_cast<int>(sizeof(sockaddr_in)) || from->sa_family != AF_INET)
        return false;
    sockaddr_in sender;
    memcpy(&sender, from, sizeof sender);
    if (!any_port && ntohs(sender.sin_port) != engine.server_port) return false;
    std::lock_guard<std::mutex> guard(engine.text_lock);
    for (int i = 0; i < engine.listed_count; ++i)
        if (engine.listed_addresses[i] == sender.sin_addr.s_addr) return true;
    return false;
}

void server_list_add(EngineState& engine, const char* entry) {
    char buffer[200];
    copy_text(buffer, entry);
    char* elements[10];
    int count = split_fields(buffer, elements, 10, ',');
    // Exactly a dotted address: the list comes over the network, and a name ("1.2.3.4.evil.co")
    // would have the engine ask the DNS and send wherever the name points.
    uint32_t address = 0;
    if (count == 0 || !scan_dotted_ipv4(elements[0], &address)) return;
    char ipv4[16];
    copy_text(ipv4, elements[0]);

    std::lock_guard<std::mutex> guard(engine.server_lock);
    if (engine.server_count >= SERVER_LIST_MAX) return;
    for (const ServerEntry* e = engine.server_list; e; e = e->next)
        if (strcmp(e->ipv4_text, ipv4) == 0) return;
    ServerEntry* added = new (std::nothrow) ServerEntry{};
    if (added == nullptr) return;
    memcpy(added->ipv4_text, ipv4, sizeof ipv4);
    if (count >= 2 && elements[1][0] != '\0') copy_text(added->ipv6_text, elements[1]);
    added->next = engine.server_list;
    engine.server_list = added;
    engine.server_count += 1;
    std::lock_guard<std::mutex> text(engine.text_lock);
    if (engine.listed_count < SERVER_LIST_MAX) engine.listed_addresses[engine.listed_count++] = address;
}

void on_server_list(EngineState& engine, const ReceivedPacket& packet) {
    engine.retry_count = 0;
    char text[PACKET_MAX_PAYLOAD + 1];
    copy_text(text, packet.text);
    char* entries[SERVER_LIST_MAX];
    int count = split_fields(text, entries, SERVER_LIST_MAX, '|');
    for (int i = 0; i < count; ++i) server_list_add(engine, entries[i]);
}

// The reference port is the one reported by the first answered entry from the head (the head
// itself once it has answered); any later answered entry reporting another port means the NAT
// maps each destination to its own port.
void nat_check_symmetric(EngineState& engine) {
    uint16_t reference = 0;
    for (const ServerEntry* e = engine.server_list; e; e = e->next) {
        if (e->reflexive_port == 0) continue;
        if (reference == 0) {
            reference = e->reflexive_port;
        } else if (e->reflexive_port != reference) {
            int32_t unknown = 0;
            engine.nat_type.compare_exchange_strong(unknown, 5);
            return;
        }
    }
}

void on_probe_reply(EngineState& engine, const ReceivedPacket& packet, const sockaddr* from,
                    int from_len, uint32_t delay_us) {
    engine.retry_count = 0;
    char sender[20] = {};
    uint16_t sender_port = 0;
    addr_to_text(from, from_len, sender, sizeof sender, &sender_port);
    if (sender_port != engine.server_port) return;

    char reflexive[98] = {};
    uint16_t reflexive_port = 0;
    const bool parsed = scan_endpoint(packet.text, reflexive, sizeof reflexive, &reflexive_port);
    // Looking up our own addresses may be slow; do it outside the lock, and only while the reply
    // can still be the first.
    const bool maybe_first = parsed && engine.servers_answered.load() == 0;
    const bool local = maybe_first && is_local_ipv4(reflexive);

    if (parsed) {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        for (ServerEntry* e = engine.server_list; e; e = e->next) {
            if (strcmp(e->ipv4_text, sender) != 0) continue;
            memcpy(e->reflexive_text, reflexive, sizeof reflexive);
            e->reflexive_port = reflexive_port;
            bool counted = false;
            if (e->delay_us == 0) {
                e->delay_us = delay_us;
                counted = true;
            }
            const int32_t answered = engine.servers_answered.load() + (counted ? 1 : 0);
            if (answered == 1 && engine.nat_type.load() == 0) {
                // The chosen server. It is in place before servers_answered says so, since the
                // main loop goes on to the NAT test, which talks to it, as soon as it sees 1.
                if (maybe_first && local && e->reflexive_port == engine.local_port.load())
                    engine.nat_type = 1;
                std::lock_guard<std::mutex> text_guard(engine.text_lock);
                int len = from_len;
                if (len < 0) len = 0;
                if (len > static_cast<int>(sizeof engine.server_addr)) len = sizeof engine.server_addr;
                memset(&engine.server_addr, 0, sizeof engine.server_addr);
                memcpy(&engine.server_addr, from, static_cast<size_t>(len));
                engine.server_addr_len = len;
                copy_text(engine.server_addr_text, sender);
            }
            if (counted) engine.servers_answered.fetch_add(1);
            if (answered >= 2 && engine.nat_type.load() == 0) nat_check_symmetric(engine);
            break;
        }
    }

    std::lock_guard<std::mutex> guard(engine.text_lock);
    if (engine.identity[0] == '\0') {
        char seed[256];
        snprintf(seed, sizeof seed, "%d:%d:%s", static_cast<int>(delay_us),
                 static_cast<int32_t>(time_seconds()), packet.text);
        char digest[33];
        md5_hex(seed, strlen(seed), digest);
        copy_text(engine.identity, digest);
    }
}

namespace {

// The next field of a '|'-separated text read as "%d": null once a field did not match.
const char* next_int(const char* p, int32_t* out) {
    return p && *p == '|' ? scan_int(p + 1, out) : nullptr;
}

}  // namespace

void on_register_reply(EngineState& engine, const ReceivedPacket& packet) {
    engine.register_time = time_seconds();
    engine.retry_count = 0;
    // "%d|%d|%d|%[0-9,-]|%d|%d|%d": fields that do not match keep their previous values.
    int32_t result = 0;
    int32_t limit = engine.reg_session_limit.load();
    int32_t interval = engine.register_interval.load();
    int32_t skipped = 0;
    int32_t bonus = engine.reg_session_bonus.load();
    const char* p = scan_int(packet.text, &result);
    p = next_int(p, &limit);
    p = next_int(p, &interval);
    if (p && *p == '|') {
        // The fourth field: 1 to 19 digits, commas and hyphens.
        int n = 0;
        while (n < 19 && ((p[1 + n] >= '0' && p[1 + n] <= '9') || p[1 + n] == ',' || p[1 + n] == '-'))
            ++n;
        p = n > 0 ? p + 1 + n : nullptr;
    } else {
        p = nullptr;
    }
    p = next_int(p, &skipped);
    p = next_int(p, &skipped);
    next_int(p, &bonus);
    engine.reg_session_limit = limit;
    engine.register_interval = interval;
    engine.reg_session_bonus = bonus;
    engine.reg_mode = result == 1 ? 1 : -1;
    if (result != 1) {
        engine_note_trouble(engine, ENGINE_TROUBLE_REFUSED, "the rendezvous server refused the registration (%d)",
                            result);
    }
}

void on_keepalive_reply(EngineState& engine, const ReceivedPacket& packet) {
    int32_t v[3] = {0, 30, 0};  // result, interval, latency limit
    if (scan_ints(packet.text, v, 3) < 2) return;
    if (v[0] != 1) {
        engine.keepalive_interval = 0;  // the next keepalive step pauses and restarts
        return;
    }
    TimeOfDay now{};
    time_of_day(&now);
    engine.keepalive_time_us = int64_t{now.seconds} * 1000000 + now.microseconds;
    engine.keepalive_interval = (v[1] >= 6 && v[1] <= 60) ? v[1] : 30;
    engine.keepalive_limit = v[2];
    engine.retry_count = 0;
}

namespace {

// Why a datagram of this type from this sender is not taken on the server link; null when it is.
// The session messages are checked by their own handlers.
const char* server_refusal(EngineState& engine, uint16_t type, const sockaddr* from, int from_len) {
    switch (type) {
    case MSG_PROBE_REPLY:
        return server_is_listed(engine, from, from_len, false) ? nullptr
                                                               : "not a listed server at the server port";
    case MSG_SERVER_LIST: {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        return addr_same_endpoint(from, from_len,
                                  reinterpret_cast<const sockaddr*>(&engine.list_server_addr),
                                  sizeof engine.list_server_addr)
                   ? nullptr
                   : "not the server the list was asked of";
    }
    case MSG_REGISTER_REPLY:
        if (engine.reg_mode.load() >= 2) return "this client does not register";
        return server_is_chosen(engine, from, from_len) ? nullptr : "not the chosen server";
    case MSG_KEEPALIVE_REPLY:
        return server_is_chosen(engine, from, from_len) ? nullptr : "not the chosen server";
    default:
        return nullptr;
    }
}

}  // namespace

void server_dispatch(EngineState& engine, int32_t /*sock*/, uint8_t* datagram, int size,
                     int capacity, const sockaddr* from, int from_len) {
    ReceivedPacket packet{};
    if (!packet_open(datagram, size, capacity, &packet)) return;
    TimeOfDay stamp{static_cast<int32_t>(packet.header.seconds),
                    static_cast<int32_t>(packet.header.microseconds)};
    const uint32_t delay = elapsed_us(&stamp);
    if (const char* refused = server_refusal(engine, packet.header.type, from, from_len)) {
        engine_log_refused(engine, packet.header.type, from, from_len, refused);
        return;
    }
    switch (packet.header.type) {
    case MSG_PROBE_REPLY: on_probe_reply(engine, packet, from, from_len, delay); break;
    case MSG_SERVER_LIST: on_server_list(engine, packet); break;
    case MSG_REGISTER_REPLY: on_register_reply(engine, packet); break;
    case MSG_KEEPALIVE_REPLY: on_keepalive_reply(engine, packet); break;
    case MSG_SESSION_REQUEST: session_on_request(engine, packet, from, from_len, nullptr); break;
    case MSG_SESSION_RESULT: session_on_result(engine, packet, from, from_len, nullptr); break;
    default: break;
    }
}
