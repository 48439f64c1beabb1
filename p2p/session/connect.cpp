// Connection set-up: session request through the rendezvous server, candidate lists, hole
// punching, greetings and their answers, keepalives and closing notices.
#include "p2p/session/connect.h"
#include "base/runtime.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "p2p/net.h"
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

// Reads a decimal integer with optional sign (after optional blanks, as scanf does), saturating
// far beyond 32 bits; null when no digit follows.
const char* scan_integer(const char* p, int64_t* out) {
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p))) return nullptr;
    int64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p)
        if (value < 100000000000LL) value = value * 10 + (*p - '0');
    *out = negative ? -value : value;
    return p;
}

int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Reads up to `count` integers separated by '|'; returns how many matched.
int scan_numbers(const char* text, int64_t* values, int count) {
    const char* p = text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (*p != '|') return i;
            ++p;
        }
        p = scan_integer(p, &values[i]);
        if (!p) return i;
    }
    return count;
}

const sockaddr* as_sockaddr(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

void sender_text(const sockaddr* from, int from_len, char (&text)[100], uint16_t* port) {
    text[0] = '\0';
    *port = 0;
    addr_to_text(from, from_len, text, sizeof text, port);
}

uint16_t port_piece(const char* piece) {
    int32_t v = piece_number(piece);
    return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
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
        if (parse_endpoint(entries[i], address, sizeof address, &port))
            candidate_learn(s, address, port);
    }
}

// Sends one MSG_PEER_HELLO, naming the endpoint (address, port) it is sent to, to `to`.
void send_hello(EngineState& engine, Session& s, int32_t sock, const sockaddr* to, int to_len,
                const char* address, uint16_t port, int kind) {
    char identity[100];
    read_identity(engine, identity);
    char text[512];
    snprintf(text, sizeof text, "%s|%d|%s|%d|%d|%d|%s|%d", s.peer_serial, s.peer_session, identity,
             s.id, s.punch_count, kind, address, port);
    packet_send(engine.sequence_counter, sock, to, to_len, MSG_PEER_HELLO, text);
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
        if (parse_endpoint(entries[i], address, sizeof address, &port))
            greet(engine, s, s.socket, address, port, kind);
    }
}

// Answers a keepalive from an unexpected endpoint on a kind-4 path with a greeting.
void greet_back(EngineState& engine, Session& s, int32_t sock, const sockaddr* from, int from_len,
                const char* address, uint16_t port) {
    int kind = candidate_kind(s, address);
    if (kind == 0) {
        candidate_learn(s, address, port);
        kind = 2;
    }
    send_hello(engine, s, sock, from, from_len, address, port, kind);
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
             own_port, list3, list4);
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

}  // namespace

int32_t piece_number(const char* piece) {
    int64_t v;
    if (!piece || !scan_integer(piece, &v)) return 0;
    return clamp32(v);
}

bool parse_endpoint(const char* entry, char* address, int address_size, uint16_t* port) {
    if (strchr(entry, '-')) return false;  // IPv6 form: sessions have no IPv6 socket
    int n = 0;
    while (entry[n] && (isdigit(static_cast<unsigned char>(entry[n])) || entry[n] == ',' ||
                        entry[n] == '.'))
        ++n;
    if (n == 0 || n >= address_size || entry[n] != ':') return false;
    int64_t value;
    if (!scan_integer(entry + n + 1, &value)) return false;
    memcpy(address, entry, static_cast<size_t>(n));
    address[n] = '\0';
    *port = static_cast<uint16_t>(value & 0xFFFF);  // read as a 16-bit number, as "%hd" does
    return true;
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

// Whether the list holds exactly this element.
static bool list_has_entry(const char* list, const char* entry) {
    size_t n = strlen(entry);
    for (const char* element = list; *element;) {
        const char* end = strchr(element, ',');
        size_t length = end ? static_cast<size_t>(end - element) : strlen(element);
        if (length == n && memcmp(element, entry, n) == 0) return true;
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
    if (list_has_entry(s.public_candidates, entry)) return;
    size_t length = strlen(s.public_candidates);
    size_t entry_length = strlen(entry);
    if (length + entry_length + 2 >= sizeof s.public_candidates) return;
    s.public_candidates[length] = ',';
    memcpy(s.public_candidates + length + 1, entry, entry_length + 1);
}

int candidate_kind(const Session& s, const char* address) {
    if (list_has_address(s.candidates4, address)) return 4;
    if (list_has_address(s.candidates3, address)) return 3;
    if (list_has_address(s.public_candidates, address)) return 2;
    if (list_has_address(s.lan_candidates, address)) return 1;
    return 0;
}

// Candidate texts come from the peer; only dotted IPv4 addresses are used. A host name would
// make the main loop wait on a name lookup with session_lock held, and send to wherever the
// name points.
static bool is_dotted_ipv4(const char* text) {
    for (const char* c = text; *c; ++c)
        if (!isdigit(static_cast<unsigned char>(*c)) && *c != '.') return false;
    return addr_is_ipv4_text(text) != 0;
}

void greet(EngineState& engine, Session& s, int32_t sock, const char* address, uint16_t port,
           int kind) {
    sockaddr_in to{};
    if (!is_dotted_ipv4(address) || port == 0 || !addr_resolve_ipv4(address, port, &to)) return;
    send_hello(engine, s, sock, reinterpret_cast<const sockaddr*>(&to), sizeof to, address, port,
               kind);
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

void session_on_result(EngineState& engine, ReceivedPacket& packet, const sockaddr*, int) {
    std::lock_guard lock(engine.session_lock);
    int64_t v[2];
    if (scan_numbers(packet.text, v, 2) < 2) return;
    Session* s = find_session(engine, clamp32(v[1]));
    if (!s) return;
    time_of_day(&s->request_time);
    if (v[0] == 1) {
        s->accepted = 1;
    } else {
        s->state = v[0] == 0 ? SESSION_PEER_OFFLINE : SESSION_REFUSED;
        session_close_socket(*s);
    }
}

void session_on_request(EngineState& engine, ReceivedPacket& packet, const sockaddr*, int) {
    std::lock_guard lock(engine.session_lock);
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
        if (!s) return;
        s->peer_session = their_session;
        if (their_session < 0) {
            s->state = SESSION_PEER_FULL;
            session_close_socket(*s);
            return;
        }
        take_candidates(*s, p, n);
        return;
    }

    // A peer asks for a new session with this side.
    for (Session* s = engine.sessions; s; s = s->next)
        if (s->peer_session == their_session && strcmp(s->peer_serial, p[2]) == 0) return;
    int64_t limit = int64_t{engine.reg_session_limit} + engine.reg_session_bonus + 5;
    if (engine.session_count >= limit) return;
    const SessionHooks* hooks = engine.session_hooks;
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
            if (!parse_endpoint(entries[i], address, sizeof address, &port)) continue;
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
             piece_number(piece_at(p, n, 5)), piece_at(p, n, 6), piece_number(piece_at(p, n, 7)));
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
    TimeOfDay sent{piece_number(p[5]), piece_number(p[6])};
    uint32_t rtt = elapsed_us(&sent);
    int kind = piece_number(piece_at(p, n, 7));
    const char* target = piece_at(p, n, 8);
    int32_t target_port = piece_number(piece_at(p, n, 9));
    char address[100];
    uint16_t port;
    sender_text(from, from_len, address, &port);

    // Our greetings carry kinds 1 to 4; an answer naming another kind answers none of them.
    if (kind < 0 || kind > 4) return;
    int32_t path = s.path;
    int64_t limit_us = int64_t{engine.keepalive_limit} * 1000;
    if (kind == 4 && s.peer_version > 16 && engine.keepalive_limit > 0 && rtt > limit_us) return;
    if (s.rtt_us != 0 && rtt >= s.rtt_us) return;
    if (path != 0 && path != 4 && kind >= path) return;

    // Send to the endpoint the answered greeting went to, when it differs from the answer's
    // source; if that endpoint does not resolve, the source is the usable address.
    sockaddr_in target_addr{};
    bool use_target = target_port > 0 && target_port <= 65535 &&
                      (strcmp(target, address) != 0 || target_port != port) &&
                      is_dotted_ipv4(target) &&
                      addr_resolve_ipv4(target, static_cast<uint16_t>(target_port), &target_addr);
    {
        std::lock_guard io(s.io_lock);
        if (use_target) {
            copy_text(s.peer_addr, sizeof s.peer_addr, target);
            s.peer_port = static_cast<uint16_t>(target_port);
            memset(&s.peer_sockaddr, 0, sizeof s.peer_sockaddr);
            memcpy(&s.peer_sockaddr, &target_addr, sizeof target_addr);
            s.peer_sockaddr_len = sizeof target_addr;
        } else {
            copy_text(s.peer_addr, sizeof s.peer_addr, address);
            s.peer_port = port;
            int len = from_len < 0 ? 0 : from_len;
            if (len > static_cast<int>(sizeof s.peer_sockaddr)) len = sizeof s.peer_sockaddr;
            memset(&s.peer_sockaddr, 0, sizeof s.peer_sockaddr);
            memcpy(&s.peer_sockaddr, from, static_cast<size_t>(len));
            s.peer_sockaddr_len = len;
        }
    }
    copy_text(s.alt_addr, sizeof s.alt_addr, address);
    s.path = kind == 0 ? 2 : kind;
    s.rtt_us = rtt;
    s.state = SESSION_UP;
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

void on_peer_link(EngineState& engine, Session& s, int32_t sock, ReceivedPacket& packet,
                  const sockaddr* from, int from_len) {
    int64_t v[3];
    if (scan_numbers(packet.text, v, 3) < 3) return;
    int16_t window = static_cast<int16_t>(static_cast<uint16_t>(v[0] & 0xFFFF));  // "%hd"
    s.link_misses = 0;
    char address[100];
    uint16_t port;
    sender_text(from, from_len, address, &port);

    uint8_t ack[PACKET_HEADER_SIZE];
    memcpy(ack, packet.raw_header, sizeof ack);
    put_be16(ack + 2, MSG_PEER_LINK_ACK);
    put_be16(ack + 16, 0);
    if (s.state == SESSION_UP)
        udp_sendto(s.socket, ack, sizeof ack, as_sockaddr(s.peer_sockaddr), s.peer_sockaddr_len);
    stream_on_peer_link(s, window, static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]));

    if (s.path == 4 && strcmp(address, s.peer_addr) != 0) {
        greet_back(engine, s, sock, from, from_len, address, port);
        return;
    }
    if (strcmp(address, s.peer_addr) != 0 && strcmp(address, s.alt_addr) != 0)
        udp_sendto(sock, ack, sizeof ack, from, from_len);
}

void on_peer_link_ack(EngineState&, Session& s, ReceivedPacket& packet) {
    time_of_day(&s.link_reply_time);
    TimeOfDay sent{static_cast<int32_t>(packet.header.seconds),
                   static_cast<int32_t>(packet.header.microseconds)};
    s.rtt_us = elapsed_us(&sent);
    s.link_misses = 0;
}

void on_peer_close(EngineState& engine, Session& s) {
    if (s.state < 0) return;  // keeps the failure it already has
    s.state = SESSION_CLOSED_BY_PEER;
    session_shutdown(engine, s);
}
