// The host's IPv4 UDP sockets behind one small interface, with the socket address types of the
// host (sockaddr, sockaddr_in, sockaddr_storage, inet_addr, htons, ...).
//
// Socket handles are int32; 0 or less means none, so udp_socket never hands out 0. Linux:
// descriptors (close-on-exec), batch receive and send with recvmmsg and sendmmsg, UDP
// segmentation offload, poll. Windows: Winsock 2, one call per datagram where Winsock has no
// batch, select over at most UDP_WAIT_MAX sockets.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

// Starts the host's socket library (Winsock 2.0 on Windows; nothing to do on Linux). Safe to
// call any number of times from any thread; the socket calls below call it themselves.
void udp_library_start();

int32_t udp_socket();
int udp_bind(int32_t sock, uint16_t port, const char* bind_text);   // 1 ok, 0 failed
void udp_close(int32_t* sock);                                      // closes and stores 0
void udp_set_nonblocking(int32_t sock);
int udp_sendto(int32_t sock, const void* data, int length, const sockaddr* addr, int addr_len);

// Receives one datagram into buffer; returns its size, 0 when nothing is waiting on a
// non-blocking socket, -1 on error. A datagram longer than `capacity` is cut to it (its size is
// then reported as `capacity`). `from`/`from_len` may be null.
int udp_recvfrom(int32_t sock, void* buffer, int capacity, sockaddr_storage* from, int* from_len);
// One datagram of a batch receive: the caller points `data` at `capacity` bytes of its own;
// the receive fills `size` and the sender's address.
struct UdpDatagram {
    uint8_t* data;
    int capacity;
    int size;
    sockaddr_storage from;
    int from_len;
};
constexpr int UDP_BATCH_MAX = 64;
// Receives up to `count` (at most UDP_BATCH_MAX) datagrams waiting on a non-blocking socket,
// without waiting (one call on Linux). Returns how many arrived, 0 when none waits, -1 on error.
int udp_recv_batch(int32_t sock, UdpDatagram* batch, int count);
// Sends `count` datagrams lying back to back in `data` (sizes[i] bytes each) to one address
// (one call on Linux). Returns how many the socket took (the rest were not sent), -1 on error.
int udp_send_many(int32_t sock, const uint8_t* data, const int* sizes, int count,
                  const sockaddr* addr, int addr_len);
// Sends `length` bytes as datagrams of `segment` bytes each (the last may be shorter) with one
// call, letting the kernel cut them (UDP segmentation offload). The datagrams on the wire are
// those that separate sends would make. Returns the bytes taken, or -1 with errno (EIO,
// ENOPROTOOPT: no offload on this host or route, always so on Windows; EINVAL: a segment does
// not fit the route's MTU).
int udp_send_segments(int32_t sock, const uint8_t* data, int length, int segment,
                      const sockaddr* addr, int addr_len);
// Asks for socket buffers of `bytes` each way: past the system's limit when the process may
// (Linux: CAP_NET_ADMIN), else up to that limit. Bursts of frames then queue instead of being
// dropped.
void udp_set_buffers(int32_t sock, int bytes);
// Most sockets one wait watches (the rest of a longer list are not watched).
constexpr int UDP_WAIT_MAX = 1024;
// Waits up to timeout_ms for any of the sockets (entries <= 0 are skipped) to become readable.
// Sets ready[i]; returns how many are ready, 0 on time-out, -1 on error.
int udp_wait_readable(const int32_t* socks, int count, int timeout_ms, bool* ready);

// A wake-up for a loop that waits in udp_wait_readable: listed among its sockets, it becomes
// readable once os_wake_signal is called (from any thread) and stays so until os_wake_clear.
// os_wake_open gives 0 where the host has none (Windows): a loop without one keeps short waits.
// A wake is never closed (a signal could otherwise reach a descriptor reused meanwhile): open
// it once per loop for the process's life.
int32_t os_wake_open();
void os_wake_signal(int32_t wake);
void os_wake_clear(int32_t wake);

// The host's IPv4 interface addresses (interfaces that are up, loopback skipped) in network
// order, at most `capacity`; returns how many were written.
int udp_host_addresses(uint32_t* addresses_net, int capacity);
