// What arrives on the engine's server socket: the dispatcher and the handlers of the server list,
// probe replies, register replies and keepalive replies. Session messages go on to the session
// handlers. Every handler runs on the server receive thread and never blocks or sends.
//
// Who may send what (the cipher's key travels in the header, so anyone can build a datagram that
// opens): a server list only from where the list request went, a probe reply only from a listed
// server at the server port, register and keepalive replies only from the chosen server (register
// replies only in register mode), session messages only from the chosen server or a listed one at
// the server port (the session handlers check those themselves). Everything else is dropped
// with a rate-limited log line.
#pragma once

#include <cstdint>
#include "platform/socket.h"

#include "p2p/wire.h"

struct EngineState;

// Whether `from` is the chosen server (its address and port).
bool server_is_chosen(EngineState& engine, const sockaddr* from, int from_len);
// Whether `from` is a server of the list: its address at the server port, or at any port.
bool server_is_listed(EngineState& engine, const sockaddr* from, int from_len, bool any_port);

// Validates and opens one datagram in place (capacity >= size + 1) and runs its handler.
void server_dispatch(EngineState& engine, int32_t sock, uint8_t* datagram, int size, int capacity,
                     const sockaddr* from, int from_len);

void on_probe_reply(EngineState& engine, const ReceivedPacket& packet, const sockaddr* from,
                    int from_len, uint32_t delay_us);
void on_server_list(EngineState& engine, const ReceivedPacket& packet);
void on_register_reply(EngineState& engine, const ReceivedPacket& packet);
void on_keepalive_reply(EngineState& engine, const ReceivedPacket& packet);

// Adds one `|`-separated entry of a server list ("a.b.c.d[,second address]"); entries whose
// first element is not exactly a dotted IPv4 address (nothing after the fourth number, never a
// name), duplicates and entries beyond SERVER_LIST_MAX are skipped.
void server_list_add(EngineState& engine, const char* entry);
// Frees every entry and forgets the listed addresses (takes server_lock).
void server_list_free(EngineState& engine);
// Sets nat_type 5 when two answered servers reported different ports. Caller holds server_lock.
void nat_check_symmetric(EngineState& engine);
// 1 when text equals one of this host's own IPv4 addresses.
int is_local_ipv4(const char* text);
