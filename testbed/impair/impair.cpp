/*
 * Relays UDP datagrams between two sockets while dropping, duplicating, holding back and delaying
 * them as ImpairConfig says, with each decision drawn from a generator per direction seeded from
 * config.seed. Each impair_step first releases what is due, then waits on both sockets, feeds
 * every arrival through take_in into that direction's fixed pool of slots and its min-heap, and
 * releases again. A direction keeps at most one datagram outside its heap for reordering; it
 * rejoins the heap when a later datagram of that direction arrives or when its wait runs out. Only
 * the counters sit behind a mutex, so impair_stats may read them while a step runs.
 */
#include "testbed/impair/impair.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "p2p/net.h"
#include "base/runtime.h"

namespace {

// Largest datagram kept; the receive buffer and every slot hold this many bytes.
constexpr int MAX_DATAGRAM = 1500;
// With 4096 slots of a little over 1500 bytes each, every direction allocates about 6 MB up front;
// once all are in use, new arrivals count as overflow.
constexpr int QUEUE_SLOTS = 4096;  // per direction; fixed at open

struct Slot {
    int64_t due_us;
    uint64_t order;  // ties broken by arrival, so equal due times keep their order
    int size;
    uint8_t data[MAX_DATAGRAM];
};

// Seconds are widened to 64 bits before being multiplied by a million, so the result in
// microseconds has room.
int64_t clock_us() {
    TimeOfDay t{};
    time_of_day(&t);
    return int64_t{t.seconds} * 1'000'000 + t.microseconds;
}

// One direction: what arrives on side `from` and leaves from the other side.
struct Direction {
    std::mt19937_64 random;
    std::vector<Slot> slots;      // allocated once
    std::vector<int> free_slots;  // stack of unused slot indices
    std::vector<int> heap;        // min-heap of slot indices by (due_us, order)
    int held = -1;                // slot held back for reordering, not in the heap
    int64_t held_until = 0;

    // Orders by due time, then by arrival counter; every slot gets a distinct order, so no two
    // queued slots compare equal.
    bool before(int a, int b) const {
        const Slot& x = slots[static_cast<size_t>(a)];
        const Slot& y = slots[static_cast<size_t>(b)];
        return x.due_us != y.due_us ? x.due_us < y.due_us : x.order < y.order;
    }
    // The std heap functions build a max-heap, so the comparator gets its arguments swapped to
    // keep the earliest slot at the front.
    void push(int slot) {
        heap.push_back(slot);
        std::push_heap(heap.begin(), heap.end(), [this](int a, int b) { return before(b, a); });
    }
    // Removes and returns the earliest slot; the caller must check that the heap is not empty.
    int pop() {
        std::pop_heap(heap.begin(), heap.end(), [this](int a, int b) { return before(b, a); });
        int slot = heap.back();
        heap.pop_back();
        return slot;
    }
    // Uniform in [0, 1); a probability p passes when the draw is below p, so 0 never passes and 1
    // always does.
    double chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }
};

}  // namespace

struct ImpairRelay {
    ImpairConfig config;
    int32_t socks[2] = {0, 0};
    uint16_t ports[2] = {0, 0};
    sockaddr_in peers[2]{};
    bool peer_known[2] = {false, false};
    bool peer_fixed[2] = {false, false};
    Direction dirs[2];  // dirs[s]: arrived on side s
    uint64_t order = 0;
    mutable std::mutex stats_lock;
    ImpairStats stats;
};

namespace {

// Adds n to the counter picked by the member pointer, under the stats lock.
void count(ImpairRelay& r, uint64_t ImpairStats::*field, uint64_t n = 1) {
    std::lock_guard lock(r.stats_lock);
    r.stats.*field += n;
}

// Copies the datagram into a free slot with a fresh arrival number and returns the slot, or -1
// after counting overflow when none is free; the slot is not in the heap yet, so the caller pushes
// it or holds it.
int schedule_copy(ImpairRelay& r, Direction& d, const uint8_t* data, int size, int64_t due) {
    if (d.free_slots.empty()) {
        count(r, &ImpairStats::overflow);
        return -1;
    }
    int slot = d.free_slots.back();
    d.free_slots.pop_back();
    Slot& s = d.slots[static_cast<size_t>(slot)];
    s.due_us = due;
    s.order = ++r.order;
    s.size = size;
    memcpy(s.data, data, static_cast<size_t>(size));
    return slot;
}

// Takes in one datagram that arrived on side `side`.
void take_in(ImpairRelay& r, int side, const uint8_t* data, int size, int64_t now) {
    Direction& d = r.dirs[side];
    count(r, &ImpairStats::received);
    const ImpairConfig& c = r.config;
    // Every draw is made for every datagram, so one seed gives one pattern of decisions.
    const double drop_draw = d.chance();
    const double dup_draw = d.chance();
    const double reorder_draw = d.chance();
    // Jitter is drawn only when jitter_us is nonzero, uniformly over 0..jitter_us inclusive.
    const uint32_t jitter =
        c.jitter_us ? static_cast<uint32_t>(std::uniform_int_distribution<uint32_t>(0, c.jitter_us)(d.random)) : 0;
    if (drop_draw < c.loss) {
        count(r, &ImpairStats::dropped);
        return;
    }
    // Example: a 50000 us delay and a jitter draw of 3000 give a due time 53 ms after arrival.
    const int64_t due = now + c.delay_us + jitter;
    int slot = schedule_copy(r, d, data, size, due);
    if (slot < 0) return;
    // Only one datagram is held at a time; while one is held, a passing reorder draw has no
    // effect.
    if (reorder_draw < c.reorder && d.held < 0) {
        d.held = slot;  // goes out behind the next datagram of this direction
        d.held_until = due + c.reorder_wait_us;
        count(r, &ImpairStats::reordered);
    } else {
        d.push(slot);
        if (d.held >= 0) {  // the held one follows this one
            Slot& h = d.slots[static_cast<size_t>(d.held)];
            // The held datagram takes the later due time and a newer order, so it sorts after this
            // one: held due 100 with this one due 110 leaves the held one due 110 with a higher
            // order, sent second.
            h.due_us = std::max(h.due_us, due);
            h.order = ++r.order;
            d.push(d.held);
            d.held = -1;
        }
    }
    // The copy has the same due time but a later order, so it follows the original in the heap.
    if (dup_draw < c.duplicate) {
        int copy = schedule_copy(r, d, data, size, due);
        if (copy >= 0) {
            d.push(copy);
            count(r, &ImpairStats::duplicated);
        }
    }
}

// Sends each datagram of one direction whose due time has passed out of the other side's socket,
// earliest first, and returns how many went to a peer; every popped slot goes back on the free
// stack whether or not it was sent.
int release_due(ImpairRelay& r, int side, int64_t now) {
    Direction& d = r.dirs[side];
    const int out = 1 - side;
    if (d.held >= 0 && now >= d.held_until) {  // no successor came: it was only late
        d.push(d.held);
        d.held = -1;
    }
    int sent = 0;
    // The heap front is the earliest slot, so the loop stops at the first one not yet due.
    while (!d.heap.empty() && d.slots[static_cast<size_t>(d.heap.front())].due_us <= now) {
        int slot = d.pop();
        Slot& s = d.slots[static_cast<size_t>(slot)];
        if (r.peer_known[out]) {
            udp_sendto(r.socks[out], s.data, s.size, reinterpret_cast<const sockaddr*>(&r.peers[out]),
                       sizeof(sockaddr_in));
            ++sent;
        } else {
            count(r, &ImpairStats::no_peer);
        }
        d.free_slots.push_back(slot);
    }
    if (sent) count(r, &ImpairStats::forwarded, static_cast<uint64_t>(sent));
    return sent;
}

// Earliest moment either direction needs attention, a held datagram's wait included; INT64_MAX
// when both are idle.
int64_t next_due(const ImpairRelay& r) {
    int64_t next = INT64_MAX;
    for (const Direction& d : r.dirs) {
        if (!d.heap.empty()) next = std::min(next, d.slots[static_cast<size_t>(d.heap.front())].due_us);
        if (d.held >= 0) next = std::min(next, d.held_until);
    }
    return next;
}

}  // namespace

// Each side's socket is opened, made non-blocking and read back for its port, so a requested port
// of 0 reports the one the system chose.
ImpairRelay* impair_open(const ImpairConfig& config, const char* bind_text, uint16_t port0,
                         uint16_t port1) {
    auto* r = new (std::nothrow) ImpairRelay;
    if (!r) return nullptr;
    r->config = config;
    const uint16_t want[2] = {port0, port1};
    for (int side = 0; side < 2; ++side) {
        r->socks[side] = udp_open(want[side], bind_text);
        // A failure on either side releases the relay and whatever was already opened.
        if (r->socks[side] <= 0) {
            impair_close(r);
            return nullptr;
        }
        udp_set_nonblocking(r->socks[side]);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(r->socks[side], reinterpret_cast<sockaddr*>(&a), &len);
        r->ports[side] = ntohs(a.sin_port);
        Direction& d = r->dirs[side];
        // Side 0 gets seed*2 and side 1 seed*2+1, so the two directions draw different sequences:
        // seed 1 gives 2 and 3, seed 2 gives 4 and 5.
        d.random.seed(config.seed * 2 + static_cast<uint64_t>(side));
        d.slots.resize(QUEUE_SLOTS);
        d.heap.reserve(QUEUE_SLOTS);
        d.free_slots.reserve(QUEUE_SLOTS);
        // Indices are pushed from high to low, so the first slot taken from the back of the stack
        // is 0.
        for (int i = QUEUE_SLOTS - 1; i >= 0; --i) d.free_slots.push_back(i);
    }
    return r;
}

void impair_close(ImpairRelay* r) {
    if (!r) return;
    for (int32_t& s : r->socks) udp_close(&s);
    delete r;
}

// Zero for a null relay or a side other than 0 or 1.
uint16_t impair_port(const ImpairRelay* r, int side) {
    return r && (side == 0 || side == 1) ? r->ports[side] : 0;
}

// Also sets peer_fixed, which stops impair_step from learning this side's peer from senders.
void impair_set_peer(ImpairRelay* r, int side, const sockaddr_in& peer) {
    if (!r || (side != 0 && side != 1)) return;
    r->peers[side] = peer;
    r->peer_known[side] = true;
    r->peer_fixed[side] = true;
}

// Sending what is already due and returning at once keeps a backlog from waiting behind the poll.
int impair_step(ImpairRelay* r, int timeout_ms) {
    if (!r) return 0;
    int64_t now = clock_us();
    int sent = release_due(*r, 0, now) + release_due(*r, 1, now);
    if (sent) return sent;

    // With datagrams waiting to go out, look again within a millisecond: the poll waits in real
    // time, while due times follow the runtime clock, which a test may run faster.
    if (next_due(*r) != INT64_MAX) timeout_ms = std::min(timeout_ms, 1);
    bool ready[2] = {false, false};
    if (udp_wait_readable(r->socks, 2, timeout_ms, ready) > 0) {
        uint8_t buffer[MAX_DATAGRAM];
        // Arrivals are stamped with the time after the wait, not before it.
        now = clock_us();
        for (int side = 0; side < 2; ++side) {
            // Drain what is waiting, bounded, so one busy side cannot starve the other.
            for (int i = 0; ready[side] && i < 256; ++i) {
                sockaddr_storage from{};
                int from_len = 0;
                int n = udp_recvfrom(r->socks[side], buffer, sizeof buffer, &from, &from_len);
                if (n <= 0) break;
                // Only IPv4 senders are learnt, since peers are stored as sockaddr_in; a newer
                // sender replaces the earlier one.
                if (!r->peer_fixed[side] && from.ss_family == AF_INET) {
                    memcpy(&r->peers[side], &from, sizeof(sockaddr_in));
                    r->peer_known[side] = true;
                }
                take_in(*r, side, buffer, n, now);
            }
        }
    }
    // Releasing again lets datagrams with zero delay leave in the same round they arrived in.
    now = clock_us();
    return release_due(*r, 0, now) + release_due(*r, 1, now);
}

// Each round waits at most 20 ms, so a stop request is seen within about that long plus one
// round's work.
void impair_run(ImpairRelay* r, const std::atomic<bool>& stop) {
    while (!stop.load()) impair_step(r, 20);
}

// A copy of the counters taken under the lock; all zeros for a null relay.
ImpairStats impair_stats(const ImpairRelay* r) {
    if (!r) return {};
    std::lock_guard lock(r->stats_lock);
    return r->stats;
}
