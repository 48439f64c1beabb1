// Addresses, name resolution and IPv4 UDP sockets. Socket handles are int32; 0 or less means none,
// so udp_socket never hands out descriptor 0. Sockets are close-on-exec.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

int32_t udp_socket();
int udp_bind(int32_t sock, uint16_t port, const char* bind_text);   // 1 ok, 0 failed
int32_t udp_open(uint16_t port, const char* bind_text);             // the socket, or 0
void udp_close(int32_t* sock);                                      // closes and stores 0
void udp_set_nonblocking(int32_t sock);
int udp_sendto(int32_t sock, const void* data, int length, const sockaddr* addr, int addr_len);

// Receives one datagram into buffer; returns its size, 0 when nothing is waiting on a
// non-blocking socket, -1 on error. `from`/`from_len` may be null.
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
// Receives up to `count` (at most UDP_BATCH_MAX) datagrams waiting on a socket with one call,
// without waiting. Returns how many arrived, 0 when none waits, -1 on error.
int udp_recv_batch(int32_t sock, UdpDatagram* batch, int count);
// Sends `count` datagrams lying back to back in `data` (sizes[i] bytes each) to one address with
// one call. Returns how many the socket took (the rest were not sent), -1 on error.
int udp_send_many(int32_t sock, const uint8_t* data, const int* sizes, int count,
                  const sockaddr* addr, int addr_len);
// Sends `length` bytes as datagrams of `segment` bytes each (the last may be shorter) with one
// call, letting the kernel cut them (UDP segmentation offload). The datagrams on the wire are
// those that separate sends would make. Returns the bytes taken, or -1 with errno (EIO,
// ENOPROTOOPT: no offload on this host or route; EINVAL: a segment does not fit the route's MTU).
int udp_send_segments(int32_t sock, const uint8_t* data, int length, int segment,
                      const sockaddr* addr, int addr_len);
// Asks for socket buffers of `bytes` each way: past the system's limit when the process may
// (CAP_NET_ADMIN), else up to that limit. Bursts of frames then queue instead of being dropped.
void udp_set_buffers(int32_t sock, int bytes);
// Waits up to timeout_ms for any of the sockets (entries <= 0 are skipped) to become readable.
// Uses poll, so descriptors of any number work. Sets ready[i]; returns how many are ready,
// 0 on time-out, -1 on error.
int udp_wait_readable(const int32_t* socks, int count, int timeout_ms, bool* ready);

int addr_is_ipv4_text(const char* text);                               // 1 or 0
int addr_resolve_ipv4(const char* text, uint16_t port, sockaddr_in* out);  // 1 resolved, 0 not
void addr_to_text(const sockaddr* addr, int addr_len, char* buffer, int size, uint16_t* port);
// True when both are IPv4 socket addresses (lengths at least 16) with the same address and port.
bool addr_same_endpoint(const sockaddr* a, int a_len, const sockaddr* b, int b_len);
char* ipv4_to_text(uint32_t address_net, char* buffer, int size);  // null if size < 16
// The host's IPv4 interface addresses (interfaces that are up; loopback 127.0.0.0/8 skipped) as
// dotted texts joined by ','. The buffer is zeroed first; an address is appended only while the
// list, the text and its NUL fit. Returns the number of addresses written.
int local_ipv4_list(char* buffer, int size);                       // number of addresses written
// The joining step of local_ipv4_list over given addresses (network order); 127.0.0.1 skipped.
int ipv4_list_join(const uint32_t* addresses_net, int count, char* buffer, int size);
void ipv4_network_text(const char* address, const char* mask, char* out, int size);
