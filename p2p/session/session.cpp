// The session table and the session API.
#include "p2p/session/session.h"
#include "base/runtime.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "p2p/net.h"
#include "p2p/session/connect.h"
#include "p2p/session/stream.h"
#include "p2p/wire.h"

namespace {


// Unlinks the session with this id; the caller holds session_lock.
Session* unlink_session(EngineState& engine, int32_t id) {
    // Takes session_table_lock inside session_lock, the same order session_insert uses. The list
    // has a single link per node, so the walk carries `prev` to splice around the match, or moves
    // the head when the match is first. The caller then owns the list's pin on the record, and the
    // record stays allocated.
    std::lock_guard table(engine.session_table_lock);
    Session* prev = nullptr;
    for (Session* s = engine.sessions; s; prev = s, s = s->next) {
        if (s->id != id) continue;
        (prev ? prev->next : engine.sessions) = s->next;
        s->next = nullptr;
        return s;
    }
    return nullptr;
}

}  // namespace

// Takes no lock of its own, so it can be called by holders of either lock, including session_pin,
// which already holds session_table_lock. It does a linear walk and returns the first id match;
// ids are unique because session_insert draws them again on a clash.
Session* find_session(EngineState& engine, int32_t id) {
    for (Session* s = engine.sessions; s; s = s->next)
        if (s->id == id) return s;
    return nullptr;
}

// The pin is taken under the same lock that unlinking holds. A session found here therefore cannot
// be freed until the matching session_unpin.
Session* session_pin(EngineState& engine, int32_t id) {
    std::lock_guard table(engine.session_table_lock);
    Session* s = find_session(engine, id);
    if (s) s->pins += 1;
    return s;
}

// The count drops under the table lock, but the record is destroyed after that lock is released.
// The thread that brings `pins` to 0 does the freeing, whether it is the list owner or a late
// caller.
void session_unpin(EngineState& engine, Session* session) {
    bool last;
    {
        std::lock_guard table(engine.session_table_lock);
        last = --session->pins == 0;
    }
    if (last) session_destroy(session);
}

// The socket is closed before the streams are freed. The record is deleted last, because
// session_close_socket locks the record's own io_lock.
void session_destroy(Session* session) {
    session_close_socket(*session);
    send_stream_free(session->send_stream);
    recv_stream_free(session->recv_stream);
    delete session;
}

Session* session_create(EngineState& engine, const char* serial, int32_t* error) {
    Session* s = new (std::nothrow) Session();
    if (!s) {
        *error = -2;
        return nullptr;
    }
    copy_text(s->peer_serial, sizeof s->peer_serial, serial);
    // Example: hooks of 40000..40010 give low 40000 and high 40011, so draws fall in 40000..40010,
    // both ends included.
    int32_t low = 2000, high = 65000;  // ports low..high - 1
    const SessionHooks* hooks = engine.session_hooks;
    // The hook range is used only when it is positive and not inverted; otherwise the default
    // range stands.
    if (hooks && hooks->session_port_low > 0 && hooks->session_port_high >= hooks->session_port_low) {
        low = hooks->session_port_low;
        high = int32_t{hooks->session_port_high} + 1;
    }
    // Each try draws a fresh random port. A port that udp_open refuses, for example because it is
    // in use, just costs one try.
    for (int i = 0; i < 1024; ++i) {
        uint16_t port = static_cast<uint16_t>(random_range(low, high));
        int32_t sock = udp_open(port, nullptr);
        if (sock > 0) {
            s->socket_port = port;
            s->socket = sock;
            break;
        }
    }
    // A descriptor of 0 or less means all 1024 tries failed. No stream exists yet, so a plain
    // delete is enough.
    if (s->socket <= 0) {
        delete s;
        *error = -3;
        return nullptr;
    }
    udp_set_nonblocking(s->socket);
    // A count of 0 asks for STREAM_BUFFER_COUNT buffers. From here on, failures use
    // session_destroy so that the open socket is closed too.
    s->send_stream = send_stream_create(0);
    if (!s->send_stream) {
        session_destroy(s);
        *error = -4;
        return nullptr;
    }
    s->recv_stream = recv_stream_create(0);
    if (!s->recv_stream) {
        session_destroy(s);
        *error = -5;
        return nullptr;
    }
    *error = 0;
    return s;
}

// The id is drawn and checked under session_lock, so two inserts cannot pick the same id. Ids
// start at 1, so 0 never names a session.
int32_t session_insert(EngineState& engine, Session* session) {
    std::lock_guard lock(engine.session_lock);
    int32_t id;
    do {
        id = random_range(1, INT32_MAX);
    } while (find_session(engine, id));
    engine.session_count += 1;
    session->id = id;
    // This pin belongs to the list; session_close and session_free_all drop it.
    session->pins = 1;
    std::lock_guard table(engine.session_table_lock);
    session->next = engine.sessions;
    engine.sessions = session;
    // The receive thread must rebuild its socket set, or the new socket would go unread until its
    // next wake.
    engine_wake_peer_receiver(engine);  // its socket is to be watched from now on
    engine_wake_main(engine);           // and its setup steps start at once
    return id;
}

// Returns a positive id, or a negative code: -1 for a null serial, or -2 to -5 from
// session_create.
int32_t session_open(EngineState& engine, const char* serial) {
    if (!serial) return -1;
    int32_t error = 0;
    Session* s = session_create(engine, serial, &error);
    if (!s) return error;
    return session_insert(engine, s);
}

PeerEndpoints session_peer_endpoints(const Session& session) {
    PeerEndpoints peer;
    // Without a path, or with a stored address shorter than a sockaddr_in, `known` stays false.
    // peer_endpoints_match then rejects every sender.
    if (session.path <= 0 || session.peer_sockaddr_len < static_cast<int>(sizeof peer.path)) return peer;
    memcpy(&peer.path, &session.peer_sockaddr, sizeof peer.path);
    peer.alt = session.alt_sockaddr;
    peer.known = true;
    return peer;
}

bool peer_endpoints_match(const PeerEndpoints& peer, const sockaddr* from, int from_len) {
    if (!peer.known) return false;
    return addr_same_endpoint(from, from_len, reinterpret_cast<const sockaddr*>(&peer.path), sizeof peer.path) ||
           addr_same_endpoint(from, from_len, reinterpret_cast<const sockaddr*>(&peer.alt), sizeof peer.alt);
}

bool session_is_peer(const Session& session, const sockaddr* from, int from_len) {
    return peer_endpoints_match(session_peer_endpoints(session), from, from_len);
}

// The steps run in this order: unlink, notify the peer, close the socket, then drop the list's
// pin. A caller that still holds a pin keeps the record and its streams alive until it unpins.
void session_close(EngineState& engine, int32_t id) {
    std::lock_guard lock(engine.session_lock);
    Session* s = unlink_session(engine, id);
    if (!s) return;
    session_shutdown(engine, *s);
    engine.session_count -= 1;
    session_unpin(engine, s);
}

// Swapping in 0 under io_lock means a concurrent reader sees either the old descriptor, while the
// lock keeps it open, or 0. A second call finds 0 and closes nothing.
void session_close_socket(Session& session) {
    int32_t sock;
    {
        std::lock_guard io(session.io_lock);
        sock = session.socket.exchange(0);
    }
    // Every p2p_send_frame that read the old descriptor has finished with it by now.
    if (sock > 0) udp_close(&sock);
}

void session_shutdown(EngineState& engine, Session& session) {
    // A session whose socket is already closed gets no notice and no second wake.
    int32_t sock = session.socket;
    if (sock <= 0) return;
    int32_t path = session.path;
    if (path > 0) {
        auto* addr = reinterpret_cast<const sockaddr*>(&session.peer_sockaddr);
        packet_send(engine.sequence_counter, sock, addr, session.peer_sockaddr_len, MSG_PEER_CLOSE,
                    nullptr);
        if (path >= 3)
            packet_send(engine.sequence_counter, sock, addr, session.peer_sockaddr_len,
                        MSG_PEER_BYE, nullptr);
    }
    session_close_socket(session);
    engine_wake_peer_receiver(engine);
    engine_wake_main(engine);  // a failed session a peer started is freed after a while
    engine_note_session_news(engine, session.id);
}

// The whole list is detached in one step under the table lock. After that no pinning caller can
// find any of these sessions; each then goes through the same shutdown and unpin as session_close.
void session_free_all(EngineState& engine) {
    std::lock_guard lock(engine.session_lock);
    Session* list;
    {
        std::lock_guard table(engine.session_table_lock);
        list = engine.sessions;
        engine.sessions = nullptr;
    }
    while (list) {
        Session* s = list;
        list = s->next;
        s->next = nullptr;
        session_shutdown(engine, *s);
        engine.session_count -= 1;
        session_unpin(engine, s);
    }
}

namespace {

// A failed session that a peer started: nobody will close it, so the tick frees it a while
// after it failed. True when it was freed.
bool reap_peer_started(EngineState& engine, Session& s) {
    // Only peer-started sessions in a failed (negative) state are reaped. The first tick that sees
    // one only stamps the time.
    if (!s.peer_started || s.state >= 0) return false;
    if (s.failed_time.seconds <= 0) {
        time_of_day(&s.failed_time);
        return false;
    }
    // With the 10 s linger and a 50 ms tick, the session is freed on roughly the 200th tick after
    // the stamp.
    if (elapsed_us(&s.failed_time) < SESSION_PEER_STARTED_LINGER_US) return false;
    if (!unlink_session(engine, s.id)) return false;
    engine.session_count -= 1;
    session_unpin(engine, &s);
    return true;
}

}  // namespace

int64_t session_next_due_us(EngineState& engine, int64_t now) {
    std::lock_guard lock(engine.session_lock);
    int64_t due = INT64_MAX;
    for (Session* s = engine.sessions; s; s = s->next) {
        // A failed peer-started session keeps the tick running at full rate until
        // reap_peer_started frees it.
        if (s->peer_started && s->state < 0) return now;  // reap_peer_started is counting
        if (s->socket == 0) continue;
        // Any open session that is still being requested, punched or otherwise not up needs the
        // tick at once. Only fully established sessions allow a later time.
        if (s->accepted == 0 || s->state != SESSION_UP) return now;
        due = std::min({due, link_next_due_us(*s, now), stream_next_due_us(*s, now)});
    }
    return due;
}

void session_tick(EngineState& engine) {
    std::lock_guard lock(engine.session_lock);
    Session* next;
    // `next` is read before the reap step, because reap_peer_started may free `s`.
    for (Session* s = engine.sessions; s; s = next) {
        next = s->next;
        if (reap_peer_started(engine, *s)) continue;
        if (s->socket == 0) continue;
        if (s->accepted == 0) {
            request_step(engine, *s);
        } else if (s->state == SESSION_CONNECTING) {
            punch_step(engine, *s);
        } else if (s->state == SESSION_UP) {
            // mtu_step probes only while the segment size is still unknown.
            if (link_step(engine, *s) == 1) mtu_step(engine, *s);
            stats_step(*s);
        }
    }
}

int32_t session_query(EngineState& engine, int32_t id, SessionInfo* info) {
    // The pin lets this run without session_lock. Every field beyond `state` is filled only for a
    // session that is up.
    Session* s = session_pin(engine, id);
    if (!s) return -1;
    if (info) {
        int32_t state = s->state;
        info->state = state;
        if (state == SESSION_UP) {
            info->path = s->path;
            info->nat_type = engine.nat_type;
            info->peer_nat_type = s->peer_nat_type;
            {
                std::lock_guard io(s->io_lock);
                copy_text(info->peer_addr, sizeof info->peer_addr, s->peer_addr);
                info->peer_port = s->peer_port;
            }
            info->rtt_us = s->rtt_us;
            stream_fill_info(*s, info);
        }
    }
    session_unpin(engine, s);
    return 0;
}

// Returns bytes read, 0 when nothing is readable yet, -1 for an unknown id, -2 when the session
// failed and its stream holds nothing more, or -3 on a stream error.
int32_t session_recv(EngineState& engine, int32_t id, void* buffer, int32_t capacity) {
    Session* s = session_pin(engine, id);
    if (!s) return -1;
    int r = 0;
    if (buffer && capacity > 0) r = stream_read(s->recv_stream, nullptr, buffer, capacity);
    int32_t result = r;
    if (r < 0)
        result = -3;
    else if (r == 0 && s->state < 0)
        result = -2;
    session_unpin(engine, s);
    return result;
}

// Returns the bytes the stream accepted, which can be fewer than `length`, or 0 when no buffer is
// free. It returns -2 once the session has failed, so nothing is queued on a dead session.
int32_t session_send(EngineState& engine, int32_t id, const void* data, int32_t length) {
    Session* s = session_pin(engine, id);
    if (!s) return -1;
    int32_t result;
    if (s->state < 0) {
        result = -2;
    } else if (!data || length <= 0) {
        result = 0;
    } else {
        int r = stream_write(s->send_stream, 0, data, length);
        result = r < 0 ? -3 : r;
    }
    session_unpin(engine, s);
    return result;
}

// Returns the length of the text as it landed in `buffer`, read under text_lock.
int32_t session_server_address(EngineState& engine, char* buffer, int32_t capacity) {
    if (!buffer || capacity <= 0) return -1;
    std::lock_guard text(engine.text_lock);
    copy_text(buffer, static_cast<size_t>(capacity), engine.server_addr_text);
    return static_cast<int32_t>(strlen(buffer));
}

void session_set_hooks(EngineState& engine, const SessionHooks* hooks) {
    engine.session_hooks = hooks;
}

int32_t p2p_open(const char* serial) {
    // Returns 0 while the engine is offline; 0 is never a session id.
    if (p2p_online() < 1) return 0;
    return session_open(engine_state(), serial);
}
void p2p_close(int32_t id) { session_close(engine_state(), id); }
int32_t p2p_query(int32_t id, SessionInfo* info) { return session_query(engine_state(), id, info); }
int32_t p2p_recv(int32_t id, void* buffer, int32_t capacity) {
    return session_recv(engine_state(), id, buffer, capacity);
}
int32_t p2p_send(int32_t id, const void* data, int32_t length) {
    return session_send(engine_state(), id, data, length);
}
int32_t p2p_server_address(char* buffer, int32_t capacity) {
    return session_server_address(engine_state(), buffer, capacity);
}
