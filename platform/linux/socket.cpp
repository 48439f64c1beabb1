/*
 * Linux UDP sockets for the engine, in which descriptor 0 stands for no socket: udp_socket never
 * returns it and every call rejects a descriptor of 0 or below. Sends and receives retry on EINTR,
 * and receives report an empty non-blocking queue as 0 rather than an error. The batch calls use
 * recvmmsg and sendmmsg, and udp_send_segments hands one buffer to the kernel's UDP segmentation.
 * An eventfd serves as a wake handle whose counter keeps it readable until cleared.
 */
#include "platform/socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

void udp_library_start() {}

int32_t udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == 0) {
        // 0 means "no socket" to every caller: move it to a higher descriptor.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    return fd > 0 ? fd : -1;
}

int udp_bind(int32_t sock, uint16_t port, const char* bind_text) {
    // Returns 1 on success and 0 on any failure, an invalid handle included.
    if (sock <= 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A null bind_text binds every local IPv4 address.
    addr.sin_addr.s_addr = bind_text ? inet_addr(bind_text) : htonl(INADDR_ANY);
    return bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
}

void udp_close(int32_t* sock) {
    if (!sock) return;
    // The handle becomes 0 even when it was already invalid, so a second close does nothing.
    if (*sock > 0) close(*sock);
    *sock = 0;
}

void udp_set_nonblocking(int32_t sock) {
    if (sock <= 0) return;
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

int udp_sendto(int32_t sock, const void* data, int length, const sockaddr* addr, int addr_len) {
    if (sock <= 0 || length < 0 || !addr || addr_len <= 0) return -1;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
        sent = sendto(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL, addr,
                      static_cast<socklen_t>(addr_len));
    } while (sent < 0 && errno == EINTR);
    return static_cast<int>(sent);
}

int udp_recvfrom(int32_t sock, void* buffer, int capacity, sockaddr_storage* from, int* from_len) {
    if (sock <= 0 || !buffer || capacity <= 0) return -1;
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    ssize_t got;
    do {
        got = recvfrom(sock, buffer, static_cast<size_t>(capacity), 0,
                       reinterpret_cast<sockaddr*>(&storage), &len);
    } while (got < 0 && errno == EINTR);
    // On a non-blocking socket an empty queue returns 0; from and from_len are written only when a
    // datagram arrived.
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    if (from) *from = storage;
    if (from_len) *from_len = static_cast<int>(len);
    return static_cast<int>(got);
}

int udp_recv_batch(int32_t sock, UdpDatagram* batch, int count) {
    if (sock <= 0 || !batch || count <= 0) return -1;
    // Clamped so that the stack arrays below suffice; the caller gets at most UDP_BATCH_MAX
    // results.
    if (count > UDP_BATCH_MAX) count = UDP_BATCH_MAX;
    mmsghdr msgs[UDP_BATCH_MAX];
    iovec iov[UDP_BATCH_MAX];
    for (int i = 0; i < count; ++i) {
        iov[i].iov_base = batch[i].data;
        // A non-positive capacity gives an empty buffer instead of a huge size_t.
        iov[i].iov_len = static_cast<size_t>(batch[i].capacity > 0 ? batch[i].capacity : 0);
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &batch[i].from;
        msgs[i].msg_hdr.msg_namelen = sizeof batch[i].from;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    do {
        // MSG_DONTWAIT makes even a blocking socket return at once when nothing is queued.
        got = recvmmsg(sock, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    // Only the first got entries are filled; the rest keep their old size and from_len.
    for (int i = 0; i < got; ++i) {
        batch[i].size = static_cast<int>(msgs[i].msg_len);
        batch[i].from_len = static_cast<int>(msgs[i].msg_hdr.msg_namelen);
    }
    return got;
}

int udp_send_many(int32_t sock, const uint8_t* data, const int* sizes, int count,
                  const sockaddr* addr, int addr_len) {
    if (sock <= 0 || !data || !sizes || count <= 0 || !addr || addr_len <= 0) return -1;
    if (count > UDP_BATCH_MAX) count = UDP_BATCH_MAX;
    mmsghdr msgs[UDP_BATCH_MAX];
    iovec iov[UDP_BATCH_MAX];
    size_t offset = 0;
    // Datagrams lie back to back in data: sizes {100, 60} send bytes 0..99, then 100..159, all to
    // the one address.
    for (int i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<uint8_t*>(data + offset);
        iov[i].iov_len = static_cast<size_t>(sizes[i] > 0 ? sizes[i] : 0);
        offset += iov[i].iov_len;
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(addr);
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(addr_len);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent;
    do {
        sent = sendmmsg(sock, msgs, static_cast<unsigned>(count), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // sendmmsg returns how many datagrams went out, which can be fewer than count.
    return sent;
}

int udp_send_segments(int32_t sock, const uint8_t* data, int length, int segment,
                      const sockaddr* addr, int addr_len) {
    // The segment size travels as a 16-bit control value, hence the 0xFFFF limit.
    if (sock <= 0 || !data || length <= 0 || segment <= 0 || segment > 0xFFFF || !addr ||
        addr_len <= 0) {
        errno = EINVAL;
        return -1;
    }
#ifdef UDP_SEGMENT
    iovec iov{const_cast<uint8_t*>(data), static_cast<size_t>(length)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(addr);
    msg.msg_namelen = static_cast<socklen_t>(addr_len);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The kernel splits the buffer into datagrams of segment bytes, the last one shorter: length
    // 3000 with segment 1400 sends 1400, 1400 and 200.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    ssize_t sent;
    do {
        sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return static_cast<int>(sent);
#else
    // Built without UDP_SEGMENT, the call always fails with ENOPROTOOPT.
    errno = ENOPROTOOPT;
    return -1;
#endif
}

void udp_set_buffers(int32_t sock, int bytes) {
    if (sock <= 0 || bytes <= 0) return;
    // The FORCE options may exceed the system maximum but need CAP_NET_ADMIN; when they are
    // refused, the plain option applies, capped by that maximum.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int udp_wait_readable(const int32_t* socks, int count, int timeout_ms, bool* ready) {
    if (count < 0 || (count > 0 && !socks)) return -1;
    // A fixed array covers every realistic session count; more sockets take the slow path.
    constexpr int FIXED = 128;
    pollfd fixed[FIXED];
    std::vector<pollfd> more;
    pollfd* fds = fixed;
    if (count > FIXED) {
        more.resize(static_cast<size_t>(count));
        fds = more.data();
    }
    for (int i = 0; i < count; ++i) {
        fds[i].fd = socks[i] > 0 ? socks[i] : -1;  // poll ignores negative descriptors
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        if (ready) ready[i] = false;
    }
    int n = poll(fds, static_cast<nfds_t>(count), timeout_ms);
    // An interrupted poll reports 0 ready, the same as a timeout.
    if (n < 0) return errno == EINTR ? 0 : -1;
    int found = 0;
    for (int i = 0; i < count; ++i) {
        // Errors count as readable: the next receive reports and clears them.
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
            if (ready) ready[i] = true;
            ++found;
        }
    }
    return found;
}

int udp_host_addresses(uint32_t* addresses_net, int capacity) {
    if (!addresses_net || capacity <= 0) return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int count = 0;
    for (ifaddrs* it = list; it && count < capacity; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
        uint32_t a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        // Skips 127.x addresses even on an interface not flagged loopback; results stay in network
        // order.
        if ((ntohl(a) >> 24) == 127) continue;
        addresses_net[count++] = a;
    }
    freeifaddrs(list);
    return count;
}

int32_t os_wake_open() {
    // The eventfd is readable while its counter is non-zero; being non-blocking, clearing it at
    // zero does not block.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd > 0 ? fd : 0;
}

void os_wake_signal(int32_t wake) {
    if (wake <= 0) return;
    uint64_t one = 1;
    // Adds 1 to the counter; a failed write is ignored.
    ssize_t ignored = write(wake, &one, sizeof one);
    (void)ignored;
}

void os_wake_clear(int32_t wake) {
    if (wake <= 0) return;
    uint64_t count;
    // A read returns the counter and resets it to 0, so several signals clear in one read.
    ssize_t ignored = read(wake, &count, sizeof count);
    (void)ignored;
}
