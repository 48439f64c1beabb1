// Addresses, name resolution and IPv4 UDP sockets. The sockets themselves (udp_*) are the
// host's, in platform/socket.h; this adds the address texts and resolution built on them.
#pragma once

#include <cstdint>

#include "platform/socket.h"

// A new socket bound to the port (0: any) and address (null: any); the socket, or 0.
int32_t udp_open(uint16_t port, const char* bind_text);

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
