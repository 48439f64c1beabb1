// Winsock 2. select's sets are sized for UDP_WAIT_MAX sockets: FD_SETSIZE must be defined
// before the first Winsock header.
#define FD_SETSIZE 1024

#include "platform/socket.h"

#include <iphlpapi.h>
#include <mswsock.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "platform/clock.h"

static_assert(FD_SETSIZE == UDP_WAIT_MAX, "select's sets must hold every socket one wait watches");

namespace {

std::once_flag library_started;

SOCKET os_socket(int32_t sock) { return static_cast<SOCKET>(static_cast<uint32_t>(sock)); }

// Receives one datagram; its size, 0 when none waits, -1 on an error. A datagram longer than
// the buffer is cut to it, as on Linux.
int receive_one(SOCKET s, void* buffer, int capacity, sockaddr_storage* from, int* from_len) {
    for (;;) {
        int len = sizeof *from;
        int got = recvfrom(s, static_cast<char*>(buffer), capacity, 0, reinterpret_cast<sockaddr*>(from), &len);
        int error = got == SOCKET_ERROR ? WSAGetLastError() : 0;
        if (error == WSAEMSGSIZE) got = capacity;  // the buffer holds the datagram's beginning
        if (got >= 0) {
            *from_len = len;
            return got;
        }
        if (error == WSAEWOULDBLOCK) return 0;
        // A port-unreachable report about an earlier send (switched off in udp_socket, but a
        // host may not honour that): it concerns no datagram here, so read on.
        if (error == WSAECONNRESET) continue;
        return -1;
    }
}

}  // namespace

void udp_library_start() {
    std::call_once(library_started, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 0), &data);
    });
}

int32_t udp_socket() {
    udp_library_start();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return -1;
    if (s == 0 || s > static_cast<SOCKET>(INT32_MAX)) {  // not representable as a handle here
        closesocket(s);
        return -1;
    }
    // By default Winsock fails the next receive when an earlier send drew a port-unreachable
    // answer. The engine's sockets talk to many peers; one that went away is no error.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    return static_cast<int32_t>(s);
}

int udp_bind(int32_t sock, uint16_t port, const char* bind_text) {
    if (sock <= 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = bind_text ? inet_addr(bind_text) : htonl(INADDR_ANY);
    return bind(os_socket(sock), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
}

void udp_close(int32_t* sock) {
    if (!sock) return;
    if (*sock > 0) closesocket(os_socket(*sock));
    *sock = 0;
}

void udp_set_nonblocking(int32_t sock) {
    if (sock <= 0) return;
    u_long on = 1;
    ioctlsocket(os_socket(sock), FIONBIO, &on);
}

int udp_sendto(int32_t sock, const void* data, int length, const sockaddr* addr, int addr_len) {
    if (sock <= 0 || length < 0 || !addr || addr_len <= 0) return -1;
    int sent = sendto(os_socket(sock), static_cast<const char*>(data), length, 0, addr, addr_len);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int udp_recvfrom(int32_t sock, void* buffer, int capacity, sockaddr_storage* from, int* from_len) {
    if (sock <= 0 || !buffer || capacity <= 0) return -1;
    sockaddr_storage storage{};
    int len = 0;
    int got = receive_one(os_socket(sock), buffer, capacity, &storage, &len);
    if (got > 0 || (got == 0 && len > 0)) {
        if (from) *from = storage;
        if (from_len) *from_len = len;
    }
    return got;
}

int udp_recv_batch(int32_t sock, UdpDatagram* batch, int count) {
    if (sock <= 0 || !batch || count <= 0) return -1;
    if (count > UDP_BATCH_MAX) count = UDP_BATCH_MAX;
    // Winsock has no batch receive: one call per datagram until none waits.
    int got = 0;
    while (got < count) {
        UdpDatagram& d = batch[got];
        d.from = sockaddr_storage{};
        int len = 0;
        int n = receive_one(os_socket(sock), d.data, d.capacity > 0 ? d.capacity : 0, &d.from, &len);
        if (n < 0) return got > 0 ? got : -1;
        if (n == 0 && len == 0) break;  // nothing more waits
        d.size = n;
        d.from_len = len;
        ++got;
    }
    return got;
}

int udp_send_many(int32_t sock, const uint8_t* data, const int* sizes, int count,
                  const sockaddr* addr, int addr_len) {
    if (sock <= 0 || !data || !sizes || count <= 0 || !addr || addr_len <= 0) return -1;
    if (count > UDP_BATCH_MAX) count = UDP_BATCH_MAX;
    // One call per datagram; like a batch send, the count stops at the first the socket refuses.
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        int size = sizes[i] > 0 ? sizes[i] : 0;
        if (udp_sendto(sock, data + offset, size, addr, addr_len) < 0) return i > 0 ? i : -1;
        offset += static_cast<size_t>(size);
    }
    return count;
}

int udp_send_segments(int32_t sock, const uint8_t* data, int length, int segment,
                      const sockaddr* addr, int addr_len) {
    if (sock <= 0 || !data || length <= 0 || segment <= 0 || segment > 0xFFFF || !addr ||
        addr_len <= 0) {
        errno = EINVAL;
        return -1;
    }
    errno = ENOPROTOOPT;  // Winsock offers no segmentation offload for UDP sends
    return -1;
}

void udp_set_buffers(int32_t sock, int bytes) {
    if (sock <= 0 || bytes <= 0) return;
    const char* value = reinterpret_cast<const char*>(&bytes);
    setsockopt(os_socket(sock), SOL_SOCKET, SO_RCVBUF, value, sizeof bytes);
    setsockopt(os_socket(sock), SOL_SOCKET, SO_SNDBUF, value, sizeof bytes);
}

int udp_wait_readable(const int32_t* socks, int count, int timeout_ms, bool* ready) {
    if (count < 0 || (count > 0 && !socks)) return -1;
    fd_set readable;
    FD_ZERO(&readable);
    int watched = 0;
    for (int i = 0; i < count; ++i) {
        if (ready) ready[i] = false;
        if (i < UDP_WAIT_MAX && socks[i] > 0) {
            FD_SET(os_socket(socks[i]), &readable);
            ++watched;
        }
    }
    if (watched == 0) {
        // select refuses empty sets; waiting for nothing is just the time-out.
        if (timeout_ms > 0) os_sleep_until_us(os_monotonic_us() + int64_t{timeout_ms} * 1000);
        return 0;
    }
    timeval limit{timeout_ms / 1000, timeout_ms % 1000 * 1000};
    int n = select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit);
    if (n == SOCKET_ERROR) return -1;
    int found = 0;
    for (int i = 0; n > 0 && i < count && i < UDP_WAIT_MAX; ++i) {
        if (socks[i] > 0 && FD_ISSET(os_socket(socks[i]), &readable)) {
            if (ready) ready[i] = true;
            ++found;
        }
    }
    return found;
}

int udp_host_addresses(uint32_t* addresses_net, int capacity) {
    if (!addresses_net || capacity <= 0) return 0;
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<uint8_t> buffer(16 * 1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG r = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        r = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (r != NO_ERROR) return 0;
    int count = 0;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a && count < capacity; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* u = a->FirstUnicastAddress; u && count < capacity; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET) continue;
            uint32_t address = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
            if ((ntohl(address) >> 24) == 127) continue;
            addresses_net[count++] = address;
        }
    }
    return count;
}

// No wake-up object that select() can watch beside the sockets: loops keep their short waits.
int32_t os_wake_open() { return 0; }
void os_wake_signal(int32_t) {}
void os_wake_clear(int32_t) {}
