// A client of tarnwickd's control socket made of raw bytes, for what the real client never
// sends. Only system calls and the codec: it also runs in forked children of threaded tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "control/message.h"

namespace raw_client {

inline int raw_connect(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool raw_send(int fd, const uint8_t* bytes, size_t n) {
    return send(fd, bytes, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

inline bool raw_request(int fd, uint8_t type) {
    ControlRequest r;
    r.type = type;
    uint8_t out[CONTROL_MESSAGE_MAX];
    int n = control_encode_request(r, out, sizeof out);
    return n > 0 && raw_send(fd, out, static_cast<size_t>(n));
}

// Reads until the daemon closes the connection (or 30 s pass): what it sent.
inline std::string read_to_end(int fd) {
    std::string got;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return got + "<no end>";
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// The one reply a raw client reads: its type and result (-1000 when none came whole).
struct RawReply {
    uint8_t type = 0;
    int32_t result = -1000;
};
inline RawReply raw_reply(int fd) {
    uint8_t in[CONTROL_MESSAGE_MAX];
    int got = 0;
    while (got < CONTROL_MESSAGE_MAX) {
        int whole = control_message_length(in, got);
        if (whole > 0 && got >= whole) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return {};
        ssize_t n = recv(fd, in + got, static_cast<size_t>(whole > 0 ? whole - got : 2 - got), 0);
        if (n <= 0) return {};
        got += static_cast<int>(n);
    }
    ControlReply reply;
    if (control_decode_reply(in, got, &reply) != 0) return {};
    return {reply.type, reply.result};
}

}  // namespace raw_client
