// Session sockets: the receive thread, the `V` and `P` dispatch, and the data frames.
#include "p2p/session/dispatch.h"

#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "p2p/crc16.h"
#include "p2p/net.h"
#include "p2p/session/connect.h"
#include "p2p/session/session.h"
#include "p2p/session/stream.h"
#include "p2p/wire.h"

namespace {

constexpr int MAX_WATCHED = 1024;
constexpr int FRAME_HEADER = 8;
constexpr uint8_t P_MAGIC = 0x50;

// A datagram that only the peer may send came from elsewhere. Worth a line once the session
// has a path; before that the peer's first keepalives routinely overtake the answer that gives
// this side its path (they are sent again), so those go unmentioned.
void refused(EngineState& engine, const Session& session, uint16_t type, const sockaddr* from,
             int from_len) {
    if (session.path > 0) engine_log_refused(engine, type, from, from_len, "not the session's peer endpoint");
}

void dispatch_v(EngineState& engine, Session& session, int32_t sock, uint8_t* buffer, int size,
                int capacity, const sockaddr* from, int from_len) {
    ReceivedPacket packet{};
    if (!packet_open(buffer, size, capacity, &packet)) return;
    const uint16_t type = packet.header.type;
    // Keepalives, their answers and the close speak for the peer: only its endpoints may.
    if ((type == MSG_PEER_LINK || type == MSG_PEER_LINK_ACK || type == MSG_PEER_CLOSE) &&
        !session_is_peer(session, from, from_len)) {
        refused(engine, session, type, from, from_len);
        return;
    }
    switch (type) {
    case MSG_SESSION_REQUEST: session_on_request(engine, packet, from, from_len, &session); break;
    case MSG_SESSION_RESULT: session_on_result(engine, packet, from, from_len, &session); break;
    case MSG_PEER_HELLO: on_peer_hello(engine, session, sock, packet, from, from_len); break;
    case MSG_PEER_HELLO_REPLY:
        on_peer_hello_reply(engine, session, sock, packet, from, from_len);
        break;
    case MSG_PEER_LINK: on_peer_link(engine, session, packet); break;
    case MSG_PEER_LINK_ACK:
        if (session.state == SESSION_UP) on_peer_link_ack(engine, session, packet);
        break;
    case MSG_PEER_CLOSE: on_peer_close(engine, session); break;
    default: break;
    }
}

void dispatch_p(EngineState& engine, Session& session, uint8_t* packet, int size,
                const sockaddr* from, int from_len) {
    if (size < 4) return;
    uint16_t type = get_be16(packet + 2);
    // Stream packets and frames only from the peer: a stranger must neither feed the stream nor
    // draw answers from it (an acknowledgement can be far larger than what asked for it).
    if (!session_is_peer(session, from, from_len)) {
        if ((type >= MSG_MTU_PROBE && type <= MSG_ACK) || type == MSG_DATAGRAM)
            refused(engine, session, type, from, from_len);
        return;
    }
    switch (type) {
    case MSG_MTU_PROBE:
    case MSG_MTU_REPLY:
    case MSG_SEGMENT:
    case MSG_ACK_REQUEST:
    case MSG_ACK: stream_dispatch(engine, session, type, packet, size, from, from_len); break;
    case MSG_DATAGRAM: on_datagram_packet(engine, session, packet, size); break;
    default: break;
    }
}

}  // namespace

void session_dispatch(EngineState& engine, Session& session, int32_t sock, uint8_t* buffer,
                      int size, int capacity, const sockaddr* from, int from_len) {
    if (size < 1) return;
    if (buffer[0] == PACKET_MAGIC)
        dispatch_v(engine, session, sock, buffer, size, capacity, from, from_len);
    else if (buffer[0] == P_MAGIC)
        dispatch_p(engine, session, buffer, size, from, from_len);
}

void on_datagram_packet(EngineState& engine, Session& session, const uint8_t* packet, int size) {
    if (size < FRAME_HEADER) return;
    int n = get_be16(packet + 4);
    // A length field beyond the bytes received is a damaged or forged frame: drop it rather
    // than checksum or deliver bytes that never arrived.
    if (n == 0 || n > size - FRAME_HEADER) return;
    if (crc16(packet + FRAME_HEADER, static_cast<size_t>(n)) != get_be16(packet + 6)) return;
    stream_count_received(session.recv_stream, size);
    if (engine.callbacks.on_datagram) engine.callbacks.on_datagram(session.id, packet + FRAME_HEADER, n);
}

void take_frame_buffers(Session& session, int32_t sock) {
    if (session.carries_frames.load(std::memory_order_relaxed)) return;
    if (!session.carries_frames.exchange(true)) udp_set_buffers(sock, SESSION_SOCKET_BUFFER);
}

int frame_build(uint8_t* out, const void* data, int length) {
    out[0] = P_MAGIC;
    out[1] = 1;
    put_be16(out + 2, MSG_DATAGRAM);
    put_be16(out + 4, static_cast<uint16_t>(length));
    memcpy(out + FRAME_HEADER, data, static_cast<size_t>(length));
    put_be16(out + 6, crc16(out + FRAME_HEADER, static_cast<size_t>(length)));
    return FRAME_HEADER + length;
}

int32_t session_send_frame(EngineState& engine, int32_t id, const void* data, int32_t length) {
    if (id < 0 || !data || length <= 0) return -3;
    Session* s = session_pin(engine, id);
    if (!s) return -4;
    int32_t result = length;
    int32_t state = s->state;
    if (state == SESSION_CONNECTING) {
        result = -1;
    } else if (state < 0) {
        result = -2;
    } else if (length > SESSION_MAX_FRAME) {
        result = -3;
    } else {
        uint8_t frame[FRAME_HEADER + SESSION_MAX_FRAME];
        int size = frame_build(frame, data, length);
        int sent = -1;
        {
            std::lock_guard io(s->io_lock);
            int32_t sock = s->socket;
            if (sock > 0) {
                take_frame_buffers(*s, sock);
                sent = udp_sendto(sock, frame, size, reinterpret_cast<const sockaddr*>(&s->peer_sockaddr),
                                  s->peer_sockaddr_len);
            }
        }
        if (sent > 0) stream_count_frame(s->send_stream, size);
    }
    session_unpin(engine, s);
    return result;
}

int32_t p2p_send_frame(int32_t id, const void* data, int32_t length) {
    return session_send_frame(engine_state(), id, data, length);
}

namespace {

// Bytes of one segmented send: the kernel takes one datagram of at most 64 KiB and cuts it.
constexpr int SEGMENTED_SEND_MAX = 63 * 1024;

// Sends the datagrams lying back to back in `out`, runs of equal size (the last of a run may be
// shorter) as one segmented send each, the rest with one call per batch. Returns how many
// datagrams the socket took, and their bytes in *bytes.
int send_datagrams(EngineState& engine, int32_t sock, const uint8_t* out, const int* sizes,
                   int count, const sockaddr* to, int to_len, int* bytes) {
    int sent = 0;
    *bytes = 0;
    int i = 0;
    size_t offset = 0;
    while (i < count) {
        int segment = sizes[i];
        int j = i + 1;
        int total = segment;
        int limit = engine.frame_segment_limit.load(std::memory_order_relaxed);
        if (segment <= limit) {
            while (j < count && sizes[j] == segment && total + segment <= SEGMENTED_SEND_MAX) {
                total += segment;
                ++j;
            }
            if (j < count && sizes[j] < segment && total + sizes[j] <= SEGMENTED_SEND_MAX) {
                total += sizes[j];
                ++j;
            }
        }
        int run = j - i;
        if (run > 1) {
            int r = udp_send_segments(sock, out + offset, total, segment, to, to_len);
            if (r >= 0) {
                sent += run;
                *bytes += total;
                i = j;
                offset += static_cast<size_t>(total);
                continue;
            }
            // Not for this size on this route (EINVAL), or not on this host at all: such runs
            // go datagram by datagram from now on. Other failures lose the run, as a failed
            // send of one frame loses it.
            if (errno == EINVAL) {
                engine.frame_segment_limit.store(segment - 1, std::memory_order_relaxed);
            } else if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
                engine.frame_segment_limit.store(0, std::memory_order_relaxed);
            } else {
                i = j;
                offset += static_cast<size_t>(total);
                continue;
            }
        }
        int r = udp_send_many(sock, out + offset, sizes + i, run, to, to_len);
        for (int k = i; k < j; ++k) {
            if (k - i < r) {
                ++sent;
                *bytes += sizes[k];
            }
            offset += static_cast<size_t>(sizes[k]);
        }
        i = j;
    }
    return sent;
}

}  // namespace

int32_t session_send_frames(EngineState& engine, int32_t id, const FrameRef* frames, int32_t count) {
    if (id < 0 || !frames || count <= 0 || count > P2P_FRAME_BATCH) return -3;
    for (int i = 0; i < count; ++i)
        if (!frames[i].data || frames[i].length <= 0) return -3;
    Session* s = session_pin(engine, id);
    if (!s) return -4;
    int32_t result = count;
    int32_t state = s->state;
    bool fits = true;
    for (int i = 0; i < count && fits; ++i) fits = frames[i].length <= SESSION_MAX_FRAME;
    if (state == SESSION_CONNECTING) {
        result = -1;
    } else if (state < 0) {
        result = -2;
    } else if (!fits) {
        result = -3;
    } else {
        // The datagrams back to back, so equal-size runs can leave as one segmented send.
        uint8_t out[P2P_FRAME_BATCH * (FRAME_HEADER + SESSION_MAX_FRAME)];
        int sizes[P2P_FRAME_BATCH];
        size_t offset = 0;
        for (int i = 0; i < count; ++i) {
            sizes[i] = frame_build(out + offset, frames[i].data, frames[i].length);
            offset += static_cast<size_t>(sizes[i]);
        }
        int sent = 0, bytes = 0;
        {
            std::lock_guard io(s->io_lock);
            int32_t sock = s->socket;
            if (sock > 0) {
                take_frame_buffers(*s, sock);
                sent = send_datagrams(engine, sock, out, sizes, count,
                                      reinterpret_cast<const sockaddr*>(&s->peer_sockaddr),
                                      s->peer_sockaddr_len, &bytes);
            }
        }
        if (sent > 0) stream_count_frames(s->send_stream, sent, bytes);
    }
    session_unpin(engine, s);
    return result;
}

int32_t p2p_send_frames(int32_t id, const FrameRef* frames, int32_t count) {
    return session_send_frames(engine_state(), id, frames, count);
}

namespace {

bool is_frame(const uint8_t* datagram, int size) {
    return size >= 4 && datagram[0] == P_MAGIC && get_be16(datagram + 2) == MSG_DATAGRAM;
}

}  // namespace

int peer_receive_pass(EngineState& engine, int timeout_ms) {
    int32_t socks[MAX_WATCHED];
    bool ready[MAX_WATCHED];
    int count = 0;
    {
        // Only the descriptors are taken; a session closed after this point is simply not
        // found in the pass below, and a reused descriptor costs one empty non-blocking read.
        std::lock_guard table(engine.session_table_lock);
        for (Session* s = engine.sessions; s && count < MAX_WATCHED; s = s->next) {
            int32_t sock = s->socket;
            if (sock <= 0) continue;
            bool seen = false;
            for (int i = 0; i < count && !seen; ++i) seen = socks[i] == sock;
            if (!seen) socks[count++] = sock;
        }
    }
    // The loop's wake-up last: a session opened or closed after the list was taken ends the
    // wait, and the next pass watches the sockets as they are then.
    const int32_t wake = engine.peer_wake.load();
    const int wake_index = wake > 0 && count < MAX_WATCHED ? count : -1;
    if (wake_index >= 0) socks[count++] = wake;
    int r = udp_wait_readable(socks, count, timeout_ms, ready);
    if (r < 0) {
        wait_us(10000);
        return -1;
    }
    if (wake_index >= 0 && ready[wake_index]) {
        os_wake_clear(wake);
        ready[wake_index] = false;
        --r;
    }
    if (r == 0) return 0;

    // Everything that waits on a ready socket is taken with one call (up to a batch), so a
    // busy session costs one wait per batch rather than one per datagram.
    uint8_t buffers[PEER_RECEIVE_BATCH][PACKET_MAX_SIZE + 1];
    UdpDatagram batch[PEER_RECEIVE_BATCH];
    for (int i = 0; i < PEER_RECEIVE_BATCH; ++i) {
        batch[i].data = buffers[i];
        batch[i].capacity = PACKET_MAX_SIZE;
    }
    int dispatched = 0;
    std::unique_lock lock(engine.session_lock);
    Session* s = engine.sessions;
    while (s) {
        int32_t sock = s->socket;
        int index = -1;
        for (int i = 0; sock > 0 && i < count && index < 0; ++i)
            if (socks[i] == sock && ready[i]) index = i;
        if (index < 0) {
            s = s->next;
            continue;
        }
        ready[index] = false;
        // Read under session_lock: the socket cannot be closed (and its number reused) meanwhile.
        int got = udp_recv_batch(sock, batch, PEER_RECEIVE_BATCH);
        if (got < 1) {
            s = s->next;
            continue;
        }
        // Pinned while dispatched: a handler or the frame callback may close sessions (the lock
        // is re-entrant). Closing this one unlinks it (its next becomes null, which ends this
        // round); closing another relinks around it. Either way the walk never follows a
        // freed record.
        {
            std::lock_guard table(engine.session_table_lock);
            s->pins += 1;
        }
        // Frames are checked against a copy of the peer's endpoints taken under session_lock
        // (and taken again after anything else of the batch, which may move the path).
        PeerEndpoints peer = session_peer_endpoints(*s);
        int frames = 0;
        for (int i = 0; i < got; ++i) {
            UdpDatagram& d = batch[i];
            if (d.size < 1) continue;
            const auto* from = reinterpret_cast<const sockaddr*>(&d.from);
            if (is_frame(d.data, d.size)) {
                if (!peer_endpoints_match(peer, from, d.from_len)) {
                    refused(engine, *s, MSG_DATAGRAM, from, d.from_len);
                    ++dispatched;
                    continue;
                }
                // Data frames touch nothing that session_lock guards (the pin keeps the record
                // and its streams), so the callback's adapter write holds up no other thread.
                if (lock.owns_lock()) lock.unlock();
                on_datagram_packet(engine, *s, d.data, d.size);
                ++frames;
            } else {
                if (!lock.owns_lock()) {
                    lock.lock();
                    // Closed while the lock was free: what is left came on a socket that is gone.
                    if (s->socket != sock) break;
                }
                session_dispatch(engine, *s, sock, d.data, d.size, PACKET_MAX_SIZE + 1, from,
                                 d.from_len);
                peer = session_peer_endpoints(*s);
            }
            ++dispatched;
        }
        const SessionHooks* hooks = engine.session_hooks;
        if (frames > 0 && hooks && hooks->frames_delivered) {
            if (lock.owns_lock()) lock.unlock();
            hooks->frames_delivered(hooks->context);
        }
        if (frames > 0 && engine.callbacks.on_batch_end) {
            if (lock.owns_lock()) lock.unlock();
            engine.callbacks.on_batch_end();
        }
        if (!lock.owns_lock()) lock.lock();
        Session* next = s->next;
        session_unpin(engine, s);
        s = next;
    }
    return dispatched;
}

void peer_receive_loop() {
    EngineState& engine = engine_state();
    // With a wake-up the pass waits until a datagram comes or the sockets change; else in
    // slices, so new sessions are watched soon.
    while (engine.running) peer_receive_pass(engine, engine.peer_wake.load() > 0 ? -1 : 20);
}
