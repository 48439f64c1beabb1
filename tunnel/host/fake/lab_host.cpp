#include "tunnel/host/fake/lab_host.h"

#include <mutex>

#include "p2p/net.h"

namespace {

// Bounds how long a blocked read takes to notice closing_.
constexpr int READ_SLICE_MS = 100;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

LabHost::LabHost(uint16_t port, FILE* log) : port_(port), log_(log) {
    on_call = [this](const std::string& call) {
        std::fprintf(log_, "lab host: %s\n", call.c_str());
        std::fflush(log_);
    };
}

LabHost::~LabHost() { adapter_close(); }

int LabHost::adapter_open(HostAdapterInfo* out) {
    // 65535 is refused because the peer port port+1 would wrap to 0 when cast to uint16_t.
    if (port_ == 0 || port_ == 0xFFFF) return -1;
    int32_t sock = udp_open(port_, "127.0.0.1");
    if (sock <= 0) {
        std::fprintf(log_, "lab host: cannot bind 127.0.0.1:%u for the adapter\n", port_);
        return -1;
    }
    udp_set_nonblocking(sock);
    if (FakeHost::adapter_open(out) < 0) {
        udp_close(&sock);
        return -1;
    }
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    socket_ = sock;
    closing_ = false;
    return 0;
}

void LabHost::adapter_close() {
    // Set before waiting for the exclusive lock, so a read between slices returns -1 instead of
    // waiting again. The fake close runs only if a socket was open, and only after unlocking.
    closing_ = true;
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    if (socket_ > 0) {
        udp_close(&socket_);
        g.unlock();
        FakeHost::adapter_close();
    }
}

int LabHost::adapter_read(uint8_t* buffer, int size) {
    if (size <= 0) return -1;
    // Drains what has arrived, then waits up to one slice. A timeout only loops back; the
    // readiness flag is not consulted.
    for (;;) {
        int n = adapter_read_queued(buffer, size);
        if (n != 0) return n;
        std::shared_lock<std::shared_mutex> g(socket_lock_);
        if (closing_ || socket_ <= 0) return -1;
        int32_t sock = socket_;
        bool ready = false;
        if (udp_wait_readable(&sock, 1, READ_SLICE_MS, &ready) < 0) return -1;
    }
}

int LabHost::adapter_read_queued(uint8_t* buffer, int size) {
    if (size <= 0) return -1;
    std::shared_lock<std::shared_mutex> g(socket_lock_);
    if (closing_ || socket_ <= 0) return -1;
    const sockaddr_in peer = loopback(static_cast<uint16_t>(port_ + 1));
    for (;;) {
        sockaddr_storage from{};
        int from_len = 0;
        int n = udp_recvfrom(socket_, buffer, size, &from, &from_len);
        // A result of 0 is reported as none waiting.
        if (n <= 0) return n < 0 ? -1 : 0;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
        if (from.ss_family == AF_INET && in->sin_port == peer.sin_port &&
            in->sin_addr.s_addr == peer.sin_addr.s_addr) {
            return n;
        }
        // Not from the test's port: not a frame of this adapter.
    }
}

int LabHost::adapter_write(const uint8_t* buffer, int size) {
    if (size <= 0) return -1;
    std::shared_lock<std::shared_mutex> g(socket_lock_);
    if (closing_ || socket_ <= 0) return -1;
    sockaddr_in peer = loopback(static_cast<uint16_t>(port_ + 1));
    int sent = udp_sendto(socket_, buffer, size, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    // A short send counts as failure.
    return sent == size ? size : -1;
}
