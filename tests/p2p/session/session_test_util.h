// Small loopback fixtures for session tests: a UDP endpoint that plays the rendezvous server or
// the remote peer, and builders for the datagrams the handlers take.
#pragma once

#include "platform/socket.h"
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "p2p/engine.h"
#include "p2p/net.h"
#include "p2p/wire.h"

namespace session_test {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One received datagram, opened when it is a `V` packet.
struct Datagram {
    std::vector<uint8_t> bytes;
    uint16_t from_port = 0;
    bool is_v = false;
    PacketHeader header{};
    std::string text;
};

// A UDP endpoint on 127.0.0.1 with an ephemeral port.
class Endpoint {
public:
    Endpoint() {
        sock_ = udp_open(0, "127.0.0.1");
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        udp_set_nonblocking(sock_);
    }
    ~Endpoint() { udp_close(&sock_); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    int32_t sock() const { return sock_; }
    uint16_t port() const { return port_; }
    sockaddr_in addr() const { return loopback(port_); }

    // Waits up to timeout_ms (real time) for one datagram.
    bool receive(Datagram* out, int timeout_ms = 500) {
        bool ready = false;
        if (udp_wait_readable(&sock_, 1, timeout_ms, &ready) <= 0 || !ready) return false;
        uint8_t buffer[PACKET_MAX_SIZE + 1];
        sockaddr_storage from{};
        int from_len = sizeof from;
        int n = udp_recvfrom(sock_, buffer, PACKET_MAX_SIZE, &from, &from_len);
        if (n <= 0) return false;
        *out = Datagram{};
        out->bytes.assign(buffer, buffer + n);
        out->from_port = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
        ReceivedPacket p{};
        if (packet_open(buffer, n, sizeof buffer, &p)) {
            out->is_v = true;
            out->header = p.header;
            out->text = p.text;
        }
        return true;
    }
    // Everything that arrives within quiet_ms of the previous datagram.
    std::vector<Datagram> drain(int quiet_ms = 30) {
        std::vector<Datagram> all;
        Datagram d;
        while (receive(&d, quiet_ms)) all.push_back(d);
        return all;
    }
    void send_raw(uint16_t port, const void* data, int size) {
        sockaddr_in to = loopback(port);
        udp_sendto(sock_, data, size, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void send_packet(uint16_t port, uint16_t type, const char* text) {
        PacketSequence seq{0};
        sockaddr_in to = loopback(port);
        packet_send(seq, sock_, reinterpret_cast<sockaddr*>(&to), sizeof to, type, text);
    }

private:
    int32_t sock_ = 0;
    uint16_t port_ = 0;
};

// Makes `server` the engine's chosen rendezvous server.
inline void choose_server(EngineState& engine, const Endpoint& server) {
    sockaddr_in a = server.addr();
    memcpy(&engine.server_addr, &a, sizeof a);
    engine.server_addr_len = sizeof a;
}

// A `V` datagram built in memory and opened as the receive path would open it; the handlers
// take the result. Keeps its buffer alive.
class Packet {
public:
    Packet(uint16_t type, const char* text, uint32_t seconds = 0, uint32_t microseconds = 0,
           uint32_t sequence = 7) {
        PacketHeader h{};
        h.magic = PACKET_MAGIC;
        h.version = 1;
        h.type = type;
        h.seconds = seconds;
        h.microseconds = microseconds;
        h.sequence = sequence;
        int n = text ? static_cast<int>(strlen(text)) + 1 : 0;
        int length = (n + 7) / 8 * 8;
        h.length = static_cast<uint16_t>(length);
        packet_header_write(h, buffer_);
        if (n) {
            memcpy(buffer_ + PACKET_HEADER_SIZE, text, static_cast<size_t>(n));
            payload_encipher(buffer_ + PACKET_HEADER_SIZE, n, buffer_);  // keyed by bytes 0..15
        }
        size_ = PACKET_HEADER_SIZE + length;
        memcpy(wire_, buffer_, static_cast<size_t>(size_));
        opened_ = packet_open(buffer_, size_, sizeof buffer_, &packet_);
    }
    ReceivedPacket& get() { return packet_; }
    bool ok() const { return opened_; }
    const uint8_t* wire() const { return wire_; }  // as sent, enciphered
    int size() const { return size_; }

private:
    uint8_t buffer_[PACKET_MAX_SIZE + 8]{};
    uint8_t wire_[PACKET_MAX_SIZE + 8]{};
    int size_ = 0;
    ReceivedPacket packet_{};
    bool opened_ = false;
};

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

}  // namespace session_test
