// libFuzzer target for what arrives on a session socket: the `V` dispatch (header checks,
// deciphering, the set-up handlers and their texts) and the `P` dispatch (stream packets and
// data frames). Input: one flags byte, one type byte, then either the plaintext of a `V`
// message (enciphered here, so the handlers see the fuzzer's texts) or a raw datagram. The
// flags also choose the sender: the session's peer, the rendezvous server, or a stranger.
//
// The session's socket is a Unix datagram socket: whatever address a fuzzed text names, every
// answer the handlers send fails at sendto and nothing leaves the process.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p/net.h"
#include "p2p/session/connect.h"
#include "p2p/session/dispatch.h"
#include "p2p/session/session.h"
#include "p2p/session/stream.h"
#include "p2p/wire.h"

namespace {

EngineState* engine = nullptr;
volatile uint32_t frame_sum = 0;

void read_frame(int32_t, const uint8_t* data, int32_t length) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; ++i) sum += data[i];  // every delivered byte must be readable
    frame_sum = frame_sum + sum;
}

const uint16_t kTypes[] = {MSG_SESSION_REQUEST, MSG_SESSION_RESULT, MSG_PEER_HELLO,
                           MSG_PEER_HELLO_REPLY, MSG_PEER_LINK,     MSG_PEER_LINK_ACK,
                           MSG_PEER_CLOSE,       MSG_PEER_BYE,      MSG_KEEPALIVE};

Session* make_session(uint8_t flags) {
    Session* s = new Session();
    strcpy(s->peer_serial, "GW");
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) {
        delete s;
        return nullptr;
    }
    close(fds[1]);
    s->socket = fds[0];
    s->socket_port = 4000;
    s->send_stream = send_stream_create(0);
    s->recv_stream = recv_stream_create(0);
    strcpy(s->lan_candidates, "10.0.0.1");
    strcpy(s->public_candidates, "203.0.113.1:5000");
    if (flags & 0x08) strcpy(s->candidates4, "192.0.2.4:7");
    s->peer_version = (flags & 0x10) ? 17 : 22;
    // One greeting went out; '^' in a fuzzed text stands for its time stamp.
    addr_resolve_ipv4("127.0.0.1", 5000, &s->greetings[0].to);
    s->greetings[0].seconds = 1600000000;
    s->greetings[0].microseconds = 5000;
    s->greetings_sent = 1;
    switch ((flags >> 1) & 3) {
    case 1: s->path = 2; s->state = SESSION_UP; break;
    case 2: s->path = 4; s->state = SESSION_UP; break;
    case 3: s->state = SESSION_TIMEOUT; break;
    default: break;
    }
    if (s->state == SESSION_UP) {
        sockaddr_in a{};
        addr_resolve_ipv4("127.0.0.1", 5000, &a);
        memcpy(&s->peer_sockaddr, &a, sizeof a);
        s->peer_sockaddr_len = sizeof a;
        s->alt_sockaddr = a;
        strcpy(s->peer_addr, "127.0.0.1");
        s->peer_port = 5000;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!engine) {
        engine = new EngineState();
        strcpy(engine->identity, "FUZZ-ID");
        engine->callbacks.on_datagram = read_frame;
        engine->keepalive_limit = 200;
        engine->server_port = 8888;
        sockaddr_in server{};
        addr_resolve_ipv4("127.0.0.2", 8888, &server);
        memcpy(&engine->server_addr, &server, sizeof server);
        engine->server_addr_len = sizeof server;
    }
    if (size < 2) return 0;
    uint8_t flags = data[0];
    uint8_t type_byte = data[1];
    data += 2;
    size -= 2;

    Session* s = make_session(flags);
    if (!s) return 0;
    session_insert(*engine, s);

    uint8_t buffer[PACKET_MAX_SIZE + 1] = {};
    int length;
    if (flags & 1) {  // a `V` message built from the fuzzer's text
        // '@', '#' and '$' stand for our identity, the session's id and the peer's serial, so
        // that texts which pass the handlers' checks are easy to find.
        char text[PACKET_MAX_TEXT + 1];
        size_t text_length = 0;
        for (size_t i = 0; i < size && data[i] && text_length < PACKET_MAX_TEXT; ++i) {
            const char* with = nullptr;
            char id[16];
            if (data[i] == '@') with = "FUZZ-ID";
            if (data[i] == '$') with = "GW";
            if (data[i] == '^') with = "1600000000|5000";
            if (data[i] == '#') {
                snprintf(id, sizeof id, "%d", s->id);
                with = id;
            }
            if (!with) {
                text[text_length++] = static_cast<char>(data[i]);
                continue;
            }
            for (; *with && text_length < PACKET_MAX_TEXT; ++with) text[text_length++] = *with;
        }
        PacketHeader h{};
        h.magic = PACKET_MAGIC;
        h.version = 1;
        h.type = kTypes[type_byte % (sizeof kTypes / sizeof kTypes[0])];
        h.seconds = 1600000000;
        h.microseconds = type_byte * 1000u;
        h.sequence = 1;
        int n = static_cast<int>(text_length) + 1;
        h.length = static_cast<uint16_t>((n + 7) / 8 * 8);
        packet_header_write(h, buffer);
        memcpy(buffer + PACKET_HEADER_SIZE, text, text_length);
        payload_encipher(buffer + PACKET_HEADER_SIZE, n, buffer);
        length = PACKET_HEADER_SIZE + h.length;
    } else {  // raw bytes: header checks, `P` packets, frames
        length = static_cast<int>(size < PACKET_MAX_SIZE ? size : PACKET_MAX_SIZE);
        memcpy(buffer, data, static_cast<size_t>(length));
    }
    // The sender: the peer's endpoint, the rendezvous server, or a stranger.
    sockaddr_in from{};
    if (flags & 0x20)
        addr_resolve_ipv4("127.0.0.1", 5000, &from);
    else if (flags & 0x40)
        addr_resolve_ipv4("127.0.0.2", 8888, &from);
    else
        addr_resolve_ipv4("127.0.0.1", 6000 + type_byte, &from);
    // Exactly the datagram's bytes on the heap: a read past them is an error the sanitizer sees.
    uint8_t* datagram = new uint8_t[length > 0 ? length : 1];
    memcpy(datagram, buffer, static_cast<size_t>(length));
    {
        std::lock_guard lock(engine->session_lock);
        session_dispatch(*engine, *s, s->socket, datagram, length, length,
                         reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    delete[] datagram;
    session_free_all(*engine);
    return 0;
}
