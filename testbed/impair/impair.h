// Impairment relay: a UDP relay placed between two peers that drops, duplicates, reorders and
// delays datagrams at configured rates, repeatably for a given seed. The lab kernel has no netem,
// so this is how the lab gets a bad network.
//
// The relay has two sockets, side 0 and side 1. Peer A sends to side 0's port, peer B to side
// 1's. What arrives on side 0 leaves from side 1 towards B, and the other way round. Each side's
// peer is the last address heard on that side, unless fixed with impair_set_peer; a datagram for
// a side that has no peer yet is dropped.
//
// Times come from the runtime clock (base/runtime.h), so a test clock drives the delays too.
#pragma once

#include <atomic>
#include <cstdint>
#include "platform/socket.h"

struct ImpairConfig {
    double loss = 0;            // probability that a datagram is dropped
    double duplicate = 0;       // probability that a forwarded datagram goes out twice
    double reorder = 0;         // probability that a datagram is held back behind the next one
    uint32_t delay_us = 0;      // added to every datagram
    uint32_t jitter_us = 0;     // plus a uniform 0..jitter_us
    uint32_t reorder_wait_us = 20'000;  // longest a held-back datagram waits for a successor
    uint64_t seed = 1;
};

struct ImpairStats {
    uint64_t received = 0;    // datagrams taken in (both directions)
    uint64_t forwarded = 0;   // datagrams sent out, duplicates included
    uint64_t dropped = 0;     // dropped on purpose
    uint64_t duplicated = 0;
    uint64_t reordered = 0;   // held back behind a later datagram
    uint64_t overflow = 0;    // dropped because the delay queue was full
    uint64_t no_peer = 0;     // dropped because the other side had no peer yet
};

struct ImpairRelay;

// Opens the two sockets on bind_text (null = any address) at the given ports (0 = any free one).
// Null on failure.
ImpairRelay* impair_open(const ImpairConfig& config, const char* bind_text, uint16_t port0,
                         uint16_t port1);
void impair_close(ImpairRelay* relay);
uint16_t impair_port(const ImpairRelay* relay, int side);
// Fixes the peer of a side (no more learning from senders).
void impair_set_peer(ImpairRelay* relay, int side, const sockaddr_in& peer);
// One round: waits up to timeout_ms for datagrams (less when one is due sooner), takes in what
// has arrived and sends what is due. Returns the datagrams sent.
int impair_step(ImpairRelay* relay, int timeout_ms);
// Runs rounds until stop becomes true.
void impair_run(ImpairRelay* relay, const std::atomic<bool>& stop);
ImpairStats impair_stats(const ImpairRelay* relay);
