// Connection set-up: session request through the rendezvous server, candidate lists, hole
// punching, greetings and their answers, keepalives and closing notices.
#include "p2p/session/connect.h"
#include "base/runtime.h"

#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "p2p/net.h"
#include "p2p/scan.h"
#include "p2p/server_messages.h"
#include "p2p/session/session.h"
#include "p2p/session/stream.h"

namespace {

constexpr int REQUEST_PIECES = 30;
constexpr int MESSAGE_PIECES = 20;
constexpr int LIST_PIECES = 20;
constexpr uint32_t REQUEST_INTERVAL_US = 2500000;
constexpr uint32_t PEER_WAIT_US = 3000000;
constexpr uint32_t PUNCH_INTERVAL_US = 200000;
constexpr int PUNCH_ROUNDS = 30;
constexpr uint32_t LINK_QUIET_US = 6000000;
constexpr uint32_t LINK_RETRY_US = 300000;
constexpr int LINK_MISSES = 20;


void read_identity(EngineState& engine, char (&out)[100]) {
    std::lock_guard text(engine.text_lock);
    copy_text(out, sizeof out, engine.identity);
}

const char* piece_at(char** pieces, int count, int i) { return i < count ? pieces[i] : ""; }

bool is_set(const TimeOfDay& t) { return t.seconds > 0; }

const sockaddr* as_sockaddr(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

void sender_text(const sockaddr* from, int from_len, char (&text)[100], uint16_t* port) {
    text[0] = '\0';
    *port = 0;
    addr_to_text(from, from_len, text, sizeof text, port);
}

// A piece read as a port ("%hd": -25536 is 40000); 0 when it is none.
uint16_t port_piece(const char* piece) {
    uint16_t port = 0;
    scan_port(piece, &port);
    return port;
}

// A port as this side prints it into a text: "%d", or as a signed 16-bit number where the lab
// plays a peer that prints ports with "%hd".
int port_for_text(const EngineState& engine, uint16_t port) {
    const SessionHooks* hooks = engine.session_hooks;
    return hooks && hooks->signed_ports ? static_cast<int16_t>(port) : port;
}

// The socket address of a dotted IPv4 text and a port; false for anything else (names are never
// resolved: candidate texts come from the peer and the server).
bool endpoint_of(const char* address, uint16_t port, sockaddr_in* out) {
    uint32_t address_net;
    if (port == 0 || !scan_dotted_ipv4(address, &address_net)) return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr.s_addr = address_net;
    return true;
}

// Fills the peer's numbers and candidate lists from a session request. Endpoints already
// learned from greetings are kept: the peer greets as soon as the server has answered it, so
// its first greeting can overtake the relay of its request, and once we have answered that
// greeting the peer stops greeting. Behind a NAT that maps per destination, the endpoint the
// greeting came from is the only one that lets our greetings through.
void take_candidates(Session& s, char** p, int n) {
    char learned[sizeof s.public_candidates];
    size_t stored = strnlen(s.public_candidates, sizeof s.public_candidates);
    size_t from = s.learned_from < stored ? s.learned_from : stored;
    copy_text(learned, sizeof learned, s.public_candidates + from);

    s.peer_version = piece_number(piece_at(p, n, 4));
    s.peer_nat_type = piece_number(piece_at(p, n, 5));
    copy_text(s.lan_candidates, sizeof s.lan_candidates, piece_at(p, n, 6));
    s.peer_local_port = port_piece(piece_at(p, n, 7));
    copy_text(s.public_candidates, sizeof s.public_candidates, piece_at(p, n, 8));
    // A request of 9 or 10 pieces has no list 3 (or 4): list 3 is then empty, list 4 is kept.
    copy_text(s.candidates3, sizeof s.candidates3, piece_at(p, n, 9));
    if (n > 10) copy_text(s.candidates4, sizeof s.candidates4, p[10]);

    // Learned again against the new lists, so they end up as if the request had come first.
    s.learned_from = static_cast<uint16_t>(strlen(s.public_candidates));
    char* entries[LIST_PIECES];
    int count = split_fields(learned, entries, LIST_PIECES, ',');
    for (int i = 0; i < count; ++i) {
        char address[100];
        uint16_t port;
        if (scan_endpoint(entries[i], address, sizeof address, &port)) candidate_learn(s, address, port);
    }
}

// Sends one MSG_PEER_HELLO, naming the endpoint (address, port) it is sent to, to `to`, and
// remembers its time stamp: only an answer that echoes it counts.
void send_hello(EngineState& engine, Session& s, int32_t sock, const sockaddr_in& to,
                const char* address, uint16_t port, int kind) {
    char identity[100];
    read_identity(engine, identity);
    char text[512];
    snprintf(text, sizeof text, "%s|%d|%s|%d|%d|%d|%s|%d", s.peer_serial, s.peer_session, identity,
             s.id, s.punch_count, kind, address, port_for_text(engine, port));
    TimeOfDay stamp{};
    packet_send(engine.sequence_counter, sock, reinterpret_cast<const sockaddr*>(&to), sizeof to,
                MSG_PEER_HELLO, text, &stamp);
    s.greetings[s.greetings_sent % SESSION_GREETINGS_KEPT] = SentGreeting{stamp.seconds, stamp.microseconds, to};
    s.greetings_sent += 1;
}

// The greeting an answer echoes: the time stamp must be that of a greeting this session sent
// and, when the answer names the endpoint the greeting went to, that endpoint too. Null for an
// answer to nothing this session sent.
const SentGreeting* answered_greeting(const Session& s, int32_t seconds, int32_t microseconds,
                                      const char* target, uint16_t target_port) {
    sockaddr_in named{};
    const bool names_target = target_port > 0 && target[0] != '\0';
    if (names_target && !endpoint_of(target, target_port, &named)) return nullptr;
    uint32_t kept = s.greetings_sent < SESSION_GREETINGS_KEPT ? s.greetings_sent : SESSION_GREETINGS_KEPT;
    for (uint32_t i = 0; i < kept; ++i) {
        const SentGreeting& g = s.greetings[i];
        if (g.seconds != seconds || g.microseconds != microseconds) continue;
        if (names_target &&
            !addr_same_endpoint(reinterpret_cast<const sockaddr*>(&named), sizeof named,
                                reinterpret_cast<const sockaddr*>(&g.to), sizeof g.to))
            continue;
        return &g;
    }
    return nullptr;
}

// Greets every endpoint entry of a list with the given kind.
void greet_list(EngineState& engine, Session& s, const char* list, int kind) {
    char copy[200];
    copy_text(copy, sizeof copy, list);
    char* entries[LIST_PIECES];
    int n = split_fields(copy, entries, LIST_PIECES, ',');
    for (int i = 0; i < n; ++i) {
        char address[100];
        uint16_t port;
        if (scan_endpoint(entries[i], address, sizeof address, &port))
            greet(engine, s, s.socket, address, port, kind);
    }
}

// Builds this side's MSG_SESSION_REQUEST (to the peer `to`, naming its session `to_session`
// and ours) and sends it to the chosen server from `sock`.
void send_session_request(EngineState& engine, int32_t sock, const char* to, int32_t to_session,
                          int32_t own_session, uint16_t own_port, const char* list3,
                          const char* list4) {
    char identity[100];
    read_identity(engine, identity);
    sockaddr_storage server{};
    int server_len;
    {
        std::lock_guard text(engine.text_lock);
        server = engine.server_addr;
        server_len = engine.server_addr_len;
    }
    if (server_len <= 0) return;
    char local[100] = "";
    local_ipv4_list(local, sizeof local);
    char text[PACKET_MAX_SIZE];
    snprintf(text, sizeof text, "%s|%d|%s|%d|%d|%d|%s|%d||%s|%s", to, to_session, identity,
             own_session, SESSION_PROTOCOL_VERSION, static_cast<int>(engine.nat_type), local,
             port_for_text(engine, own_port), list3, list4);
    packet_send(engine.sequence_counter, sock, as_sockaddr(server), server_len, MSG_SESSION_REQUEST,
                text);
}

// Answers a peer's request for a new session with a refusal (negative session id), sent
// through the server as this side's own request would be.
void refuse_request(EngineState& engine, const char* requester, int32_t requester_session) {
    // From a socket of its own: the server socket belongs to the server receive thread, which
    // may be replacing it right now, and the server routes the refusal by its piece 0 alone.
    int32_t sock = udp_socket();
    if (sock <= 0) return;
    send_session_request(engine, sock, requester, requester_session, -1, 0, "", "");
    udp_close(&sock);
}

int peer_started_count(EngineState& engine) {
    int n = 0;
    for (Session* s = engine.sessions; s; s = s->next) n += s->peer_started ? 1 : 0;
    return n;
}

}  // namespace

int32_t piece_number(const char* piece) {
    int32_t v = 0;
    return scan_int(piece, &v) ? v : 0;
}

// Whether a comma-separated candidate list holds `address`, as a whole element or as the
// address part of an endpoint element ("a.b.c.d:port"). Whole elements, not substrings: a
// substring test would take 10.0.0.1 for 10.0.0.12, or 1.2.3.4:4000 for 1.2.3.4:40000.
static bool list_has_address(const char* list, const char* address) {
    size_t n = strlen(address);
    if (n == 0) return false;
    for (const char* element = list; *element;) {
        const char* end = strchr(element, ',');
        size_t length = end ? static_cast<size_t>(end - element) : strlen(element);
        if (length >= n && memcmp(element, address, n) == 0 &&
            (length == n || element[n] == ':' || element[n] == '-'))
            return true;
        if (!end) break;
        element = end + 1;
    }
    return false;
}

// Whether the list holds this endpoint: an element "a.b.c.d:port" naming the same address and
// port (however the port is written: 40000 and -25536 are one port), or, for an address of the
// IPv6 form, exactly the element given.
static bool list_has_endpoint(const char* list, const char* address, uint16_t port, const char* entry) {
    const bool ipv6 = strchr(address, ':') != nullptr;
    size_t n = strlen(entry);
    for (const char* element = list; *element;) {
        const char* end = strchr(element, ',');
        size_t length = end ? static_cast<size_t>(end - element) : strlen(element);
        char a[100];
        uint16_t p;
        if (ipv6 ? length == n && memcmp(element, entry, n) == 0
                 : scan_endpoint(element, a, sizeof a, &p) && p == port && strcmp(a, address) == 0)
            return true;
        if (!end) break;
        element = end + 1;
    }
    return false;
}

void candidate_learn(Session& s, const char* address, uint16_t port) {
    if (list_has_address(s.lan_candidates, address) || list_has_address(s.candidates3, address) ||
        list_has_address(s.candidates4, address))
        return;
    char entry[128];
    snprintf(entry, sizeof entry, strchr(address, ':') ? "%s-%d" : "%s:%d", address, port);
    if (list_has_endpoint(s.public_candidates, address, port, entry)) return;
    size_t length = strlen(s.public_candidates);
    size_t entry_length = strlen(entry);
    if (length + entry_length + 2 >= sizeof s.public_candidates) return;
    s.public_candidates[length] = ',';
    memcpy(s.public_candidates + length + 1, entry, entry_length + 1);
}

void greet(EngineState& engine, Session& s, int32_t sock, const char* address, uint16_t port,
           int kind) {
    sockaddr_in to{};
    if (!endpoint_of(address, port, &to)) return;
    send_hello(engine, s, sock, to, address, port, kind);
}

void request_step(EngineState& engine, Session& s) {
    uint32_t e = elapsed_us(&s.request_time);
    if (e != 0 && e <= REQUEST_INTERVAL_US) return;
    if (s.request_count >= 2) {
        s.state = SESSION_SERVER_SILENT;
        session_shutdown(engine, s);
        return;
    }
    time_of_day(&s.request_time);
    s.request_count += 1;

    send_session_request(engine, s.socket, s.peer_serial, s.peer_session, s.id, s.socket_port,
                         s.candidates3, s.candidates4);
}

void session_on_result(EngineState& engine, ReceivedPacket& packet, const sockaddr* from,
                       int from_len, Session* arrived_on) {
    std::lock_guard lock(engine.session_lock);
    if (!server_is_chosen(engine, from, from_len)) {
        engine_log_refused(engine, MSG_SESSION_RESULT, from, from_len, "not the chosen server");
        return;
    }
    int32_t v[2];
    if (scan_ints(packet.text, v, 2) < 2) return;
    Session* s = find_session(engine, v[1]);
    // Only the answer to a request still waiting for it; the server answers on the socket the
    // request left from.
    if (!s || s->accepted != 0 || s->state != SESSION_CONNECTING || (arrived_on && arrived_on != s)) {
        engine_log_refused(engine, MSG_SESSION_RESULT, from, from_len,
                           "no session waits for this result");
        return;
    }
    time_of_day(&s->request_time);
    if (v[0] == 1) {
        s->accepted = 1;
    } else {
        s->state = v[0] == 0 ? SESSION_PEER_OFFLINE : SESSION_REFUSED;
        session_close_socket(*s);
        engine_wake_peer_receiver(engine);
    }
}

void session_on_request(EngineState& engine, ReceivedPacket& packet, const sockaddr* from,
                        int from_len, Session* arrived_on) {
    std::lock_guard lock(engine.session_lock);
    if (!server_is_chosen(engine, from, from_len) && !server_is_listed(engine, from, from_len, false)) {
        engine_log_refused(engine, MSG_SESSION_REQUEST, from, from_len, "not a rendezvous server");
        return;
    }
    char* p[REQUEST_PIECES];
    int n = split_fields(packet.text, p, REQUEST_PIECES, '|');
    if (n < 9) return;
    char identity[100];
    read_identity(engine, identity);
    if (strcmp(p[0], identity) != 0) return;

    int32_t target = piece_number(p[1]);
    int32_t their_session = piece_number(p[3]);
    if (target > 0) {  // the peer's answer for one of our sessions
        Session* s = find_session(engine, target);
        if (!s || (arrived_on && arrived_on != s)) return;
        s->peer_session = their_session;
        if (their_session < 0) {
            s->state = SESSION_PEER_FULL;
            session_close_socket(*s);
            engine_wake_peer_receiver(engine);
            return;
        }
        take_candidates(*s, p, n);
        return;
    }

    // A peer asks for a new session with this side.
    for (Session* s = engine.sessions; s; s = s->next)
        if (s->peer_session == their_session && strcmp(s->peer_serial, p[2]) == 0) return;
    const SessionHooks* hooks = engine.session_hooks;
    int limit = hooks && hooks->peer_session_limit > 0 ? hooks->peer_session_limit : SESSION_PEER_STARTED_MAX;
    if (peer_started_count(engine) >= limit) {
        engine_log_refused(engine, MSG_SESSION_REQUEST, from, from_len,
                           "as many sessions as peers may start exist already");
        return;
    }
    if (hooks && hooks->admit) {
        PeerSessionAdmission admission = hooks->admit(hooks->context, p[2]);
        if (admission == PeerSessionAdmission::refuse) refuse_request(engine, p[2], their_session);
        if (admission != PeerSessionAdmission::accept) return;
    }
    int32_t error;
    Session* s = session_create(engine, p[2], &error);
    if (!s) return;
    s->peer_session = their_session;
    s->peer_started = true;
    take_candidates(*s, p, n);
    int32_t id = session_insert(engine, s);
    if (hooks && hooks->created) hooks->created(hooks->context, id, s->peer_serial);
}

void punch_step(EngineState& engine, Session& s) {
    if (s.peer_local_port == 0) {  // the peer's request has not arrived yet
        if (elapsed_us(&s.request_time) >= PEER_WAIT_US) {
            s.state = SESSION_PEER_SILENT;
            session_shutdown(engine, s);
        }
        return;
    }
    if (is_set(s.punch_time) && elapsed_us(&s.punch_time) < PUNCH_INTERVAL_US) return;
    if (s.punch_count >= PUNCH_ROUNDS) {
        s.state = SESSION_PUNCH_FAILED;
        session_shutdown(engine, s);
        return;
    }
    time_of_day(&s.punch_time);
    int r = ++s.punch_count;

    if (r <= 3) {  // list 1: local addresses at the peer's socket port
        char copy[100];
        copy_text(copy, sizeof copy, s.lan_candidates);
        char* entries[LIST_PIECES];
        int n = split_fields(copy, entries, LIST_PIECES, ',');
        for (int i = 0; i < n; ++i) greet(engine, s, s.socket, entries[i], s.peer_local_port, 1);
    }
    if (r <= 15) {  // list 2: public endpoints, and in rounds 1 and 2 the next two ports
        char copy[200];
        copy_text(copy, sizeof copy, s.public_candidates);
        char* entries[LIST_PIECES];
        int n = split_fields(copy, entries, LIST_PIECES, ',');
        for (int i = 0; i < n; ++i) {
            char address[100];
            uint16_t port;
            if (!scan_endpoint(entries[i], address, sizeof address, &port)) continue;
            if (r <= 2) {
                // A port near the top has no successor: no greeting rather than a wrapped port.
                if (port + 2 <= 65535) greet(engine, s, s.socket, address, static_cast<uint16_t>(port + 2), 2);
                if (port + 1 <= 65535) greet(engine, s, s.socket, address, static_cast<uint16_t>(port + 1), 2);
            }
            if (r >= 2) greet(engine, s, s.socket, address, port, 2);
        }
    }
    bool list3_wait = r <= 15 || (r <= 20 && s.peer_version > 2 && s.candidates4[0] != '\0');
    if (!list3_wait) greet_list(engine, s, s.candidates3, 3);
    if (s.peer_version >= 2 && r > 10) greet_list(engine, s, s.candidates4, 4);
}

void on_peer_hello(EngineState& engine, Session& s, int32_t sock, ReceivedPacket& packet,
                   const sockaddr* from, int from_len) {
    char* p[MESSAGE_PIECES];
    int n = split_fields(packet.text, p, MESSAGE_PIECES, '|');
    if (n < 5) return;
    char identity[100];
    read_identity(engine, identity);
    if (strcmp(p[0], identity) != 0 || strcmp(p[2], s.peer_serial) != 0 ||
        piece_number(p[1]) != s.id)
        return;
    if (s.peer_session == 0) s.peer_session = piece_number(p[3]);
    char address[100];
    uint16_t port;
    sender_text(from, from_len, address, &port);
    candidate_learn(s, address, port);

    const SessionHooks* hooks = engine.session_hooks;
    if (hooks && hooks->silent_greetings) return;
    char text[512];
    snprintf(text, sizeof text, "%s|%s|%s|%s|%s|%d|%d|%d|%s|%d", p[2], p[3], p[0], p[1], p[4],
             static_cast<int>(packet.header.seconds), static_cast<int>(packet.header.microseconds),
             piece_number(piece_at(p, n, 5)), piece_at(p, n, 6),
             port_for_text(engine, port_piece(piece_at(p, n, 7))));
    if (s.state == SESSION_UP)
        packet_send(engine.sequence_counter, sock, as_sockaddr(s.peer_sockaddr), s.peer_sockaddr_len,
                    MSG_PEER_HELLO_REPLY, text);
    else
        packet_send(engine.sequence_counter, sock, from, from_len, MSG_PEER_HELLO_REPLY, text);
}

void on_peer_hello_reply(EngineState& engine, Session& s, int32_t, ReceivedPacket& packet,
                         const sockaddr* from, int from_len) {
    if (s.state < 0) return;  // a failed session never comes back up
    char* p[MESSAGE_PIECES];
    int n = split_fields(packet.text, p, MESSAGE_PIECES, '|');
    if (n < 7) return;
    char identity[100];
    read_identity(engine, identity);
    if (strcmp(p[0], identity) != 0 || strcmp(p[2], s.peer_serial) != 0 ||
        piece_number(p[1]) != s.id)
        return;
    int kind = piece_number(piece_at(p, n, 7));
    const char* target = piece_at(p, n, 8);
    uint16_t target_port = port_piece(piece_at(p, n, 9));
    // Anyone who has read one of our greetings can build an answer with the right names; what
    // it cannot know is the time stamp of a greeting it never saw, nor make one up that counts.
    const SentGreeting* greeting =
        answered_greeting(s, piece_number(p[5]), piece_number(p[6]), target, target_port);
    if (!greeting) {
        engine_log_refused(engine, MSG_PEER_HELLO_REPLY, from, from_len,
                           "answers no greeting of this session");
        return;
    }
    TimeOfDay sent{greeting->seconds, greeting->microseconds};
    // 0 when the clock went back since the greeting left: that is no measurement, and such an
    // answer can only give a session its first path, never beat a measured one.
    uint32_t rtt = elapsed_us(&sent);
    char address[100];
    uint16_t port;
    sender_text(from, from_len, address, &port);

    // Our greetings carry kinds 1 to 4; an answer naming another kind answers none of them.
    if (kind < 0 || kind > 4) return;
    int32_t path = s.path;
    if (rtt == 0 && path != 0) return;
    int64_t limit_us = int64_t{engine.keepalive_limit} * 1000;
    if (kind == 4 && s.peer_version > 16 && engine.keepalive_limit > 0 && rtt > limit_us) return;
    if (s.rtt_us != 0 && rtt >= s.rtt_us) return;
    if (path != 0 && path != 4 && kind >= path) return;

    // Send to the endpoint the answered greeting went to, when it differs from the answer's
    // source.
    const bool use_target = target_port > 0 && target[0] != '\0' &&
                            (strcmp(target, address) != 0 || target_port != port);
    sockaddr_in source{};
    if (from && from_len >= static_cast<int>(sizeof source)) memcpy(&source, from, sizeof source);
    {
        std::lock_guard io(s.io_lock);
        if (use_target) {
            copy_text(s.peer_addr, sizeof s.peer_addr, target);
            s.peer_port = target_port;
            memset(&s.peer_sockaddr, 0, sizeof s.peer_sockaddr);
            memcpy(&s.peer_sockaddr, &greeting->to, sizeof greeting->to);
            s.peer_sockaddr_len = sizeof greeting->to;
        } else {
            copy_text(s.peer_addr, sizeof s.peer_addr, address);
            s.peer_port = port;
            memset(&s.peer_sockaddr, 0, sizeof s.peer_sockaddr);
            memcpy(&s.peer_sockaddr, &source, sizeof source);
            s.peer_sockaddr_len = sizeof source;
        }
        s.alt_sockaddr = source;
    }
    copy_text(s.alt_addr, sizeof s.alt_addr, address);
    s.path = kind == 0 ? 2 : kind;
    s.rtt_us = rtt;
    s.state = SESSION_UP;
    engine_note_session_news(engine, s.id);
}

int64_t link_next_due_us(const Session& s, int64_t now) {
    if (!is_set(s.link_reply_time)) return now;
    int64_t reply = int64_t{s.link_reply_time.seconds} * 1000000 + s.link_reply_time.microseconds;
    if (reply > now) return now;  // the clock stepped back: let the step decide
    return reply + LINK_QUIET_US;
}

int link_step(EngineState& engine, Session& s) {
    if (is_set(s.link_reply_time) && elapsed_us(&s.link_reply_time) < LINK_QUIET_US) return 1;
    if (s.link_misses >= LINK_MISSES) {
        s.state = SESSION_TIMEOUT;
        session_shutdown(engine, s);
        return -1;
    }
    if (is_set(s.link_sent_time) && elapsed_us(&s.link_sent_time) < LINK_RETRY_US) return 1;
    time_of_day(&s.link_sent_time);
    s.link_misses += 1;
    SessionInfo counts{};
    counts.state = SESSION_UP;
    stream_fill_info(s, &counts);
    char text[64];
    snprintf(text, sizeof text, "%d|%d|%d", STREAM_BUFFER_COUNT, counts.tx_packets, counts.tx_resent);
    packet_send(engine.sequence_counter, s.socket, as_sockaddr(s.peer_sockaddr), s.peer_sockaddr_len,
                MSG_PEER_LINK, text);
    return 0;
}

void on_peer_link(EngineState&, Session& s, ReceivedPacket& packet) {
    // "%hd|%u|%u": the peer's window and its sent and resent counts.
    uint16_t window = 0;
    uint32_t sent = 0, resent = 0;
    const char* p = scan_port(packet.text, &window);
    p = p && *p == '|' ? scan_u32(p + 1, &sent) : nullptr;
    p = p && *p == '|' ? scan_u32(p + 1, &resent) : nullptr;
    if (!p) return;
    s.link_misses = 0;

    uint8_t ack[PACKET_HEADER_SIZE];
    memcpy(ack, packet.raw_header, sizeof ack);
    put_be16(ack + 2, MSG_PEER_LINK_ACK);
    put_be16(ack + 16, 0);
    if (s.state == SESSION_UP)
        udp_sendto(s.socket, ack, sizeof ack, as_sockaddr(s.peer_sockaddr), s.peer_sockaddr_len);
    stream_on_peer_link(s, static_cast<int16_t>(window), sent, resent);
}

void on_peer_link_ack(EngineState&, Session& s, ReceivedPacket& packet) {
    time_of_day(&s.link_reply_time);
    TimeOfDay sent{static_cast<int32_t>(packet.header.seconds),
                   static_cast<int32_t>(packet.header.microseconds)};
    // A time stamp ahead of our clock measures nothing: the round trip stays as it was.
    if (uint32_t rtt = elapsed_us(&sent)) s.rtt_us = rtt;
    s.link_misses = 0;
}

void on_peer_close(EngineState& engine, Session& s) {
    if (s.state < 0) return;  // keeps the failure it already has
    s.state = SESSION_CLOSED_BY_PEER;
    session_shutdown(engine, s);
}
