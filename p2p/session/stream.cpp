// The reliable stream: segments, acknowledgements, resends, window, credits, path-size probing
// and rate figures. See stream.h for who calls what on which thread.
#include "p2p/session/stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <new>

#include "base/byte_order.h"
#include "p2p/crc16.h"
#include "p2p/net.h"
#include "p2p/p2p.h"
#include "base/runtime.h"
#include "p2p/session/session.h"
#include "p2p/session/stream_internal.h"
#include "p2p/wire.h"

namespace {

constexpr uint8_t P_MAGIC = 0x50;
constexpr int MAX_BUFFERS = 1024;  // sanity bound for a pool; sessions use 40
constexpr int64_t NEVER = std::numeric_limits<int64_t>::max();

// Seconds go in the high 32 bits and microseconds in the low 32 bits, so 0 can stand for "never
// set". Example: 5 s and 7 µs pack to 0x0000000500000007.
uint64_t pack_time(const TimeOfDay& t) {
    return (uint64_t{static_cast<uint32_t>(t.seconds)} << 32) | static_cast<uint32_t>(t.microseconds);
}

TimeOfDay unpack_time(uint64_t v) {
    return TimeOfDay{static_cast<int32_t>(v >> 32), static_cast<int32_t>(v & 0xffffffffu)};
}

// The result is in 64 bits, so seconds times one million does not overflow.
int64_t time_us(const TimeOfDay& t) { return int64_t{t.seconds} * 1'000'000 + t.microseconds; }

TimeOfDay now_time() {
    TimeOfDay t{};
    time_of_day(&t);
    return t;
}

// Microseconds from a stored time to now; NEVER when the time was never set. Kept in 64 bits so
// that a long quiet spell cannot wrap into a short one.
int64_t elapsed_since(uint64_t packed, const TimeOfDay& now) {
    TimeOfDay then = unpack_time(packed);
    if (packed == 0 || then.seconds <= 0) return NEVER;
    int64_t d = time_us(now) - time_us(then);
    // A clock that stepped backwards counts as 0 elapsed, not as a negative span.
    return d < 0 ? 0 : d;
}

// Every stream message starts with these 4 bytes: P_MAGIC, the value 1, then the type, big-endian,
// at offsets 2 and 3.
void p_header(uint8_t* p, uint16_t type) {
    p[0] = P_MAGIC;
    p[1] = 1;
    put_be16(p + 2, type);
}

// Takes one credit unless none is left; a concurrent acknowledgement that just set a new value
// wins (a lost decrement costs at most one datagram the peer may have to drop).
void take_credit(SendStream& s) {
    uint16_t c = s.credits.load();
    if (c > 0) s.credits.compare_exchange_strong(c, static_cast<uint16_t>(c - 1));
}

// The sender thread's wake-up: writes and acknowledgements bump the generation so that a pass
// runs at once instead of after the pause. Never destroyed, because a sender thread left behind
// by a bounded join may still touch it at process exit.
struct SenderWake {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t generation = 0;
};

SenderWake& sender_wake() {
    static SenderWake* wake = new SenderWake;
    return *wake;
}

}  // namespace

// ---- buffers and lists ---------------------------------------------------------------------

uint32_t SegmentBuffer::seq() const { return get_be32(datagram + SEG_SEQ); }

// SegmentList is a doubly linked list. Its `count` is atomic, so that the pump and the receive
// path can read it without the list's lock. The caller holds that list's lock for the links.
void SegmentList::push_back(SegmentBuffer* b) {
    b->next = nullptr;
    b->prev = tail;
    if (tail)
        tail->next = b;
    else
        head = b;
    tail = b;
    count.fetch_add(1);
}

// `first`..`last` must already be linked and hold `n` buffers, as a Chain builds them; only the
// ends are spliced.
void SegmentList::push_chain(SegmentBuffer* first, SegmentBuffer* last, uint16_t n) {
    if (!first) return;
    first->prev = tail;
    if (tail)
        tail->next = first;
    else
        head = first;
    last->next = nullptr;
    tail = last;
    count.fetch_add(n);
}

SegmentBuffer* SegmentList::pop_front() {
    SegmentBuffer* b = head;
    if (!b) return nullptr;
    head = b->next;
    if (head)
        head->prev = nullptr;
    else
        tail = nullptr;
    b->next = b->prev = nullptr;
    count.fetch_sub(1);
    return b;
}

// `b` must be on this list; the head or tail moves when `b` is at an end.
void SegmentList::unlink(SegmentBuffer* b) {
    if (b->prev)
        b->prev->next = b->next;
    else
        head = b->next;
    if (b->next)
        b->next->prev = b->prev;
    else
        tail = b->prev;
    b->next = b->prev = nullptr;
    count.fetch_sub(1);
}

// A null `at` means "after everything", which keeps inserts in sequence order when the new number
// is the highest.
void SegmentList::insert_before(SegmentBuffer* at, SegmentBuffer* b) {
    if (!at) {
        push_back(b);
        return;
    }
    b->next = at;
    b->prev = at->prev;
    if (at->prev)
        at->prev->next = b;
    else
        head = b;
    at->prev = b;
    count.fetch_add(1);
}

namespace {

// A chain of buffers gathered while a list lock is held, handed to another list afterwards.
struct Chain {
    // `n` is 16 bits, which is enough because a pool never exceeds MAX_BUFFERS.
    SegmentBuffer* first = nullptr;
    SegmentBuffer* last = nullptr;
    uint16_t n = 0;
    void add(SegmentBuffer* b) {
        b->next = nullptr;
        b->prev = last;
        if (last)
            last->next = b;
        else
            first = b;
        last = b;
        ++n;
    }
};

// The array is zeroed, so every buffer starts with no links, a length of 0 and a flag of 0.
SegmentBuffer* pool_create(int count) {
    auto* pool = new (std::nothrow) SegmentBuffer[static_cast<size_t>(count)];
    if (pool) memset(static_cast<void*>(pool), 0, sizeof(SegmentBuffer) * static_cast<size_t>(count));
    return pool;
}

}  // namespace

// ---- creation ------------------------------------------------------------------------------

SendStream* send_stream_create(int buffer_count) {
    // 0 picks the default count; counts below 0 or above MAX_BUFFERS give null. Every buffer
    // starts on the free list.
    if (buffer_count == 0) buffer_count = STREAM_BUFFER_COUNT;
    if (buffer_count < 0 || buffer_count > MAX_BUFFERS) return nullptr;
    auto* s = new (std::nothrow) SendStream;
    if (!s) return nullptr;
    s->buffers = pool_create(buffer_count);
    if (!s->buffers) {
        delete s;
        return nullptr;
    }
    s->buffer_count = static_cast<uint16_t>(buffer_count);
    for (int i = 0; i < buffer_count; ++i) s->free_list.push_back(&s->buffers[i]);
    s->created = s->measured = time_seconds();
    return s;
}

void send_stream_free(SendStream* stream) {
    if (!stream) return;
    delete[] stream->buffers;
    delete stream;
}

RecvStream* recv_stream_create(int buffer_count) {
    if (buffer_count == 0) buffer_count = STREAM_BUFFER_COUNT;
    if (buffer_count < 0 || buffer_count > MAX_BUFFERS) return nullptr;
    auto* r = new (std::nothrow) RecvStream;
    if (!r) return nullptr;
    r->buffers = pool_create(buffer_count);
    if (!r->buffers) {
        delete r;
        return nullptr;
    }
    r->buffer_count = buffer_count;
    for (int i = 0; i < buffer_count; ++i) r->free_list.push_back(&r->buffers[i]);
    r->created = r->measured = time_seconds();
    return r;
}

void recv_stream_free(RecvStream* stream) {
    if (!stream) return;
    delete[] stream->buffers;
    delete stream;
}

// ---- writing -------------------------------------------------------------------------------

int stream_write(SendStream* s, uint8_t channel, const void* data, int length) {
    // Returns the bytes taken. That is 0 when nothing is free, and can be short of `length` when
    // the free list runs out partway.
    if (!s || !s->buffers || !data || length <= 0) return 0;
    // write_lock makes each write take consecutive sequence numbers. Those segments also reach
    // `unsent` in the same order, with no other write in between.
    std::lock_guard write(s->write_lock);
    if (s->free_list.count == 0) return 0;
    int size = s->segment_size;
    // The segment size is 0 until path-size probing succeeds, and the default payload is used
    // until then. A probed size is capped to what one buffer holds.
    size = size == 0 ? SEGMENT_DEFAULT_PAYLOAD : std::min(size, SEGMENT_MAX_PAYLOAD);
    const auto* bytes = static_cast<const uint8_t*>(data);
    int taken = 0;
    Chain filled;
    {
        std::lock_guard lock(s->free_lock);
        while (taken < length) {
            SegmentBuffer* b = s->free_list.pop_front();
            if (!b) break;
            int chunk = std::min(size, length - taken);
            uint8_t* d = b->datagram;
            memcpy(d + SEGMENT_HEADER, bytes + taken, static_cast<size_t>(chunk));
            taken += chunk;
            b->length = static_cast<uint16_t>(chunk);
            b->flag = 0;
            s->last_seq += 1;
            p_header(d, MSG_SEGMENT);
            put_be16(d + SEG_LENGTH, static_cast<uint16_t>(chunk));
            put_be16(d + SEG_CRC, crc16(d + SEGMENT_HEADER, static_cast<size_t>(chunk)));
            put_be32(d + SEG_SEQ, s->last_seq);
            // Example: with a segment size of 1000, a 2500-byte write fills buffers of 1000, 1000
            // and 500 bytes, and only the third is marked last. If only two buffers are free, it
            // returns 2000 and neither buffer is marked last.
            d[SEG_LAST] = taken == length ? 1 : 0;
            d[SEG_RESENDS] = 0;  // each new segment counts its own resends
            d[SEG_WINDOW] = static_cast<uint8_t>(s->cwnd.load());
            d[SEG_CHANNEL] = channel;
            filled.add(b);
        }
    }
    // The chain moves to `unsent` after free_lock is released. A thread therefore never holds the
    // free lock and the unsent lock at once.
    if (filled.n > 0) {
        {
            std::lock_guard lock(s->unsent_lock);
            s->unsent.push_chain(filled.first, filled.last, filled.n);
        }
        stream_sender_wake();
    }
    return taken;
}

// ---- sending -------------------------------------------------------------------------------

uint32_t stream_timer_rtt(uint32_t rtt_us) { return std::clamp(rtt_us, RTT_MIN_US, RTT_MAX_US); }

namespace {

struct TxCounts {
    uint32_t packets = 0;
    uint32_t resent = 0;
    uint32_t bytes = 0;
};

// Sends one segment from its buffer (caller holds the in-flight lock).
void transmit(SendStream& s, SegmentBuffer* b, int32_t sock, const sockaddr* peer, int peer_len,
              const TimeOfDay& now, TxCounts& counts) {
    uint8_t* d = b->datagram;
    // The window byte is refreshed on every send. The receiver acknowledges once it has counted
    // that many segments (on_segment).
    d[SEG_WINDOW] = static_cast<uint8_t>(s.cwnd.load());
    // Flag 1 is the resend mark that on_ack sets. A resend bumps the segment's resend counter, and
    // only first sends add to the byte count.
    if (b->flag == 1) {
        b->flag = 0;
        d[SEG_RESENDS] = static_cast<uint8_t>(d[SEG_RESENDS] + 1);
        counts.resent += 1;
    } else {
        counts.bytes += b->length;
    }
    counts.packets += 1;
    udp_sendto(sock, d, SEGMENT_HEADER + b->length, peer, peer_len);
    take_credit(s);
    s.last_tx_time = pack_time(now);
}

// Counts for a whole batch go in under one stats lock, rather than one lock per datagram.
void count_tx(SendStream& s, const TxCounts& counts) {
    if (counts.packets == 0) return;
    std::lock_guard lock(s.stats_lock);
    s.tx_packets += counts.packets;
    s.tx_resent += counts.resent;
    s.bytes_total += counts.bytes;
    s.bytes_period += counts.bytes;
}

void send_request(SendStream& s, int32_t sock, const sockaddr* peer, int peer_len) {
    TimeOfDay now = now_time();
    s.last_tx_time = pack_time(now);
    // `requests` counts unanswered requests and saturates at 65535. Only the first request of a
    // run adds to request_rounds.
    uint16_t r = s.requests;
    if (r == 0) s.request_rounds.fetch_add(1);
    if (r < std::numeric_limits<uint16_t>::max()) s.requests = static_cast<uint16_t>(r + 1);
    uint32_t tail = 0;
    {
        std::lock_guard lock(s.inflight_lock);
        if (s.inflight.tail) tail = s.inflight.tail->seq();
    }
    uint8_t p[ACK_REQUEST_SIZE] = {};
    p_header(p, MSG_ACK_REQUEST);
    // The highest sequence in flight goes at offset 4. on_ack_request passes it to send_ack as the
    // highest number the peer should account for.
    put_be32(p + 4, tail);
    put_be32(p + 12, static_cast<uint32_t>(now.seconds));
    put_be32(p + 16, static_cast<uint32_t>(now.microseconds));
    udp_sendto(sock, p, ACK_REQUEST_SIZE, peer, peer_len);
}

}  // namespace

int stream_pump(SendStream* stream, int32_t sock, const sockaddr* peer, int peer_len, uint32_t rtt_us) {
    if (!stream || !stream->buffers || sock <= 0 || !peer) return 0;
    SendStream& s = *stream;
    const int64_t t = stream_timer_rtt(rtt_us);
    TimeOfDay now = now_time();
    // The wait grows with each unanswered request. Example: t = 20000 µs and 2 requests pending
    // make due(3) true after 100 ms. on_ack resets `requests` to 0.
    auto due = [&](int64_t rounds) {
        return elapsed_since(s.last_tx_time, now) >= t * (int64_t{s.requests} + rounds);
    };

    // Without credits the peer can take nothing: only ask, ever more patiently.
    if (s.credits == 0) {
        if (due(3)) send_request(s, sock, peer, peer_len);
        return 0;
    }

    // Resends go out first. New segments may follow only when the resends stopped neither for lack
    // of credits nor at a window's worth.
    if (s.inflight.count > 0) {
        // Resend what the peer reported missing, oldest first, at most a window's worth.
        TxCounts counts;
        const uint32_t window = s.cwnd;
        bool stop = false;
        {
            std::lock_guard lock(s.inflight_lock);
            for (SegmentBuffer* b = s.inflight.head; b; b = b->next) {
                if (b->flag != 1) continue;
                if (s.credits == 0) {
                    stop = true;
                    break;
                }
                transmit(s, b, sock, peer, peer_len, now, counts);
                if (counts.resent >= window) {
                    stop = true;
                    break;
                }
            }
        }
        count_tx(s, counts);
        if (stop) return 0;
        // With the window full, the sender asks after one round; with nothing left to send, it
        // asks after three.
        if (s.inflight.count >= s.cwnd) {
            if (due(1)) send_request(s, sock, peer, peer_len);
            return 0;
        }
        if (s.unsent.count == 0) {
            if (due(3)) send_request(s, sock, peer, peer_len);
            return 0;
        }
    }

    TxCounts counts;
    // Each new segment needs room in the window and a credit, and transmit takes the credit. The
    // unsent lock and the in-flight lock are taken one after the other, never together. The
    // in-flight lock is released at the end of each pass of the loop.
    while (s.unsent.count > 0 && s.inflight.count < s.cwnd && s.credits > 0) {
        SegmentBuffer* b;
        {
            std::lock_guard lock(s.unsent_lock);
            b = s.unsent.pop_front();
        }
        if (!b) break;
        // On the in-flight list before it leaves, so that an acknowledgement racing with the
        // send always finds it.
        std::lock_guard lock(s.inflight_lock);
        s.inflight.push_back(b);
        transmit(s, b, sock, peer, peer_len, now, counts);
    }
    count_tx(s, counts);
    // Only the payload of segments sent for the first time in this loop is returned. The sender
    // thread treats a positive result as a reason to loop again at once.
    return static_cast<int>(counts.bytes);
}

// ---- acknowledgements ----------------------------------------------------------------------

void on_ack(SendStream& s, const uint8_t* p, int size) {
    // The layout is the peer's free buffer count at 4, the missing count `k` at 6, the highest
    // number it accounts for at 8 and a round number at 12. After ACK_HEADER come `k` missing
    // numbers of 4 bytes each.
    if (size < ACK_HEADER) return;
    const uint16_t free_count = get_be16(p + 4);
    const int k = get_be16(p + 6);
    const uint32_t highest = get_be32(p + 8);
    const uint32_t extra = get_be32(p + 12);
    if (k > ACK_MAX_MISSING || size < ACK_HEADER + 4 * k) return;  // list beyond the datagram
    // An answer that carries a round older than the current request round is dropped whole. A
    // round of 0 is always taken.
    if (extra > 0 && extra < s.request_rounds) return;                // an older round's answer
    s.requests = 0;

    const uint8_t* list = p + ACK_HEADER;
    auto listed = [&](uint32_t seq) {
        for (int i = 0; i < k; ++i)
            if (get_be32(list + 4 * i) == seq) return true;
        return false;
    };

    // Only what is in flight is looked at: a highest number far beyond it releases at most the
    // in-flight list, and no numeric range is ever walked.
    Chain released;
    {
        std::lock_guard lock(s.inflight_lock);
        uint32_t beyond = 0;
        if (s.inflight.tail) {
            uint32_t tail = s.inflight.tail->seq();
            if (tail > highest) beyond = tail - highest;
        }
        // Segments sent past what the peer has seen may still take buffers there.
        s.credits = free_count > beyond ? static_cast<uint16_t>(free_count - beyond) : 0;
        SegmentBuffer* next;
        for (SegmentBuffer* b = s.inflight.head; b; b = next) {
            next = b->next;
            uint32_t seq = b->seq();
            // A listed number is kept and marked for resend even when it is below `highest`.
            // Unlisted numbers up to `highest` are released, and anything beyond stays in flight.
            if (k > 0 && listed(seq)) {
                b->flag = 1;
            } else if (seq <= highest) {
                s.inflight.unlink(b);
                released.add(b);
            }
        }
    }
    if (released.n > 0) {
        std::lock_guard lock(s.free_lock);
        s.free_list.push_chain(released.first, released.last, released.n);
    }
    s.last_tx_time = pack_time(now_time());

    // CWND_SHRINK_ACKS lossy acknowledgements in a row shrink the window by one, down to 1.
    // CWND_GROW_ACKS clean acknowledgements in a row grow it by one, up to window_limit, so it
    // does not grow while window_limit is still 0.
    if (k > 0) {
        s.clean_acks = 0;
        s.lossy_acks += 1;
        if (s.cwnd > 1 && s.lossy_acks >= CWND_SHRINK_ACKS) {
            s.lossy_acks = 0;
            s.cwnd = static_cast<uint16_t>(s.cwnd - 1);
        }
    } else {
        s.lossy_acks = 0;
        s.clean_acks += 1;
        if (s.cwnd < s.window_limit && s.clean_acks >= CWND_GROW_ACKS) {
            s.clean_acks = 0;
            s.cwnd = static_cast<uint16_t>(s.cwnd + 1);
        }
    }
    stream_sender_wake();
}

void send_ack(RecvStream& r, int32_t sock, const sockaddr* to, int to_len, uint32_t highest,
              uint32_t extra) {
    uint8_t p[ACK_HEADER + 4 * ACK_MAX_MISSING];
    memset(p, 0, ACK_HEADER);
    p_header(p, MSG_ACK);
    int k = 0;
    bool truncated = false;
    auto add = [&](uint32_t seq) {
        if (k == ACK_MAX_MISSING) {
            truncated = true;
            return false;
        }
        put_be32(p + ACK_HEADER + 4 * k, seq);
        ++k;
        return true;
    };
    uint32_t stored_highest;
    {
        std::lock_guard lock(r.queue_lock);
        stored_highest = r.highest_seq;
        // This walks the sorted queue from delivered_seq + 1 and lists every number it skips.
        // Example: delivered 10 and stored 12, 13 and 15 list 11 and 14; an asker's highest of 18
        // then adds 16, 17 and 18.
        uint64_t next = uint64_t{r.delivered_seq} + 1;
        for (SegmentBuffer* b = r.queue.head; b && !truncated; b = b->next) {
            uint64_t q = b->seq();
            for (; next < q; ++next)
                if (!add(static_cast<uint32_t>(next))) break;
            // The 64-bit counters keep `q + 1` and `highest + 1` from wrapping at the top of the
            // 32-bit range.
            if (q >= next) next = q + 1;
        }
        // The asker's tail beyond anything stored: all of it is missing.
        next = std::max<uint64_t>(next, uint64_t{stored_highest} + 1);
        for (; !truncated && highest != 0 && next <= highest; ++next)
            if (!add(static_cast<uint32_t>(next))) break;
    }
    // A full list claims nothing past its last entry: the sender releases only up to the highest
    // number named, so nothing unlisted beyond it is taken for received.
    uint32_t reported = highest != 0 ? highest : stored_highest;
    if (truncated) reported = get_be32(p + ACK_HEADER + 4 * (k - 1));
    // The free count is read without free_lock, through the list's atomic count; a slightly stale
    // figure only moves the sender's credits.
    put_be16(p + 4, r.free_list.count);
    put_be16(p + 6, static_cast<uint16_t>(k));
    put_be32(p + 8, reported);
    put_be32(p + 12, extra);
    r.since_ack = 0;
    udp_sendto(sock, p, ACK_HEADER + 4 * k, to, to_len);
}

void on_ack_request(RecvStream& r, int32_t sock, const uint8_t* p, int size, const sockaddr* from,
                    int from_len) {
    if (size < ACK_REQUEST_SIZE) return;
    send_ack(r, sock, from, from_len, get_be32(p + 4), get_be32(p + 8));
}

// ---- receiving -----------------------------------------------------------------------------

void on_segment(RecvStream& r, int32_t sock, const uint8_t* p, int size, const sockaddr* from,
                int from_len) {
    if (size < SEGMENT_HEADER) return;
    const int n = get_be16(p + SEG_LENGTH);
    // The length must describe exactly the bytes received, and fit one buffer.
    if (n > SEGMENT_MAX_PAYLOAD || SEGMENT_HEADER + n != size) return;
    const uint32_t seq = get_be32(p + SEG_SEQ);
    // Numbers already read out are ignored, and so are segments that fail the checksum; neither is
    // stored.
    if (seq <= r.delivered_seq) return;
    if (crc16(p + SEGMENT_HEADER, static_cast<size_t>(n)) != get_be16(p + SEG_CRC)) return;

    // Store it unless it is a duplicate, or unless storing it would leave too few buffers for the
    // numbers still missing below it: every stored segment must stay reachable, or a pool full
    // of later segments would wait for ever on a gap it has no room to fill.
    bool store = false;
    {
        std::lock_guard lock(r.queue_lock);
        uint32_t first_gap = r.delivered_seq + 1;
        bool duplicate = false;
        uint32_t queued_below = 0;
        // The queue is sorted, so one walk finds the first missing number above delivered_seq.
        for (SegmentBuffer* b = r.queue.head; b; b = b->next) {
            uint32_t q = b->seq();
            if (q == first_gap) ++first_gap;
            if (q == seq) duplicate = true;
        }
        if (!duplicate) {
            for (SegmentBuffer* b = r.queue.head; b; b = b->next) {
                uint32_t q = b->seq();
                if (q >= first_gap && q < seq) ++queued_below;
            }
            // Example: delivered 10, queue 11, 12 and 15, and 2 free buffers. For seq 18,
            // first_gap is 13, and 13, 14, 16 and 17 are missing, which is 4; since 4 is not below
            // 2, it is not stored. For seq 14, 1 is missing, so it is stored.
            uint64_t missing_below = seq >= first_gap ? uint64_t{seq - first_gap} - queued_below : 0;
            store = missing_below < r.free_list.count;
        }
    }
    if (store) {
        SegmentBuffer* b;
        {
            std::lock_guard lock(r.free_lock);
            b = r.free_list.pop_front();
        }
        if (b) {
            memcpy(b->datagram, p, static_cast<size_t>(size));
            b->length = static_cast<uint16_t>(n);
            b->flag = 0;
            {
                std::lock_guard lock(r.stats_lock);
                r.bytes_total += static_cast<uint64_t>(n);
                r.bytes_period += static_cast<uint32_t>(n);
            }
            bool inserted = false;
            {
                // The check runs again under queue_lock, because the queue may have changed while
                // the buffer was taken. Another copy of the same number, or a read past it, sends
                // the buffer back to the free list.
                std::lock_guard lock(r.queue_lock);
                SegmentBuffer* at = r.queue.head;
                while (at && at->seq() < seq) at = at->next;
                if (seq > r.delivered_seq && !(at && at->seq() == seq)) {
                    r.queue.insert_before(at, b);
                    if (seq > r.highest_seq) r.highest_seq = seq;
                    inserted = true;
                }
            }
            if (!inserted) {
                std::lock_guard lock(r.free_lock);
                r.free_list.push_back(b);
            }
        }
    }
    // Every valid segment counts toward the next acknowledgement, stored or not. A window byte of
    // 0 acknowledges each segment.
    uint16_t since = static_cast<uint16_t>(r.since_ack + 1);
    r.since_ack = since;
    if (since >= p[SEG_WINDOW]) send_ack(r, sock, from, from_len, 0, 0);
}

// Returns -1 for a missing stream, else the bytes copied; 0 when the queue is empty, the front has
// a gap, or a message is waiting for its end. On the receive side `flag` holds how many bytes of a
// segment were already read.
int stream_read(RecvStream* stream, uint8_t* channel, void* buffer, int capacity) {
    if (!stream || !stream->buffers) return -1;
    if (!buffer || capacity <= 0) return 0;
    RecvStream& r = *stream;
    auto* out = static_cast<uint8_t*>(buffer);
    int copied = 0;
    Chain released;
    {
        std::lock_guard lock(r.queue_lock);
        SegmentBuffer* head = r.queue.head;
        if (!head) return 0;
        const uint8_t c = head->channel();
        if (channel) *channel = c;
        if (head->seq() != r.delivered_seq + 1) return 0;  // a gap at the front

        // How much of the front message is here, and is all of it here?
        int64_t unread = 0;
        bool complete = false;
        for (SegmentBuffer* b = head;;) {
            unread += b->length - b->flag;
            if (b->last()) {
                complete = true;
                break;
            }
            SegmentBuffer* next = b->next;
            if (!next || next->seq() != b->seq() + 1) break;
            if (next->channel() != c) {  // the writer moved on to another channel
                complete = true;
                break;
            }
            b = next;
        }
        // An incomplete message that would fit waits for its end, unless it fills the whole pool
        // and so could never complete.
        if (!complete && capacity > unread && r.free_list.count > 0) return 0;

        int room = capacity;
        for (SegmentBuffer* b = head; b;) {
            int left = b->length - b->flag;
            if (left > room) {
                memcpy(out + copied, b->datagram + SEGMENT_HEADER + b->flag, static_cast<size_t>(room));
                b->flag = static_cast<uint16_t>(b->flag + room);
                copied += room;
                break;
            }
            memcpy(out + copied, b->datagram + SEGMENT_HEADER + b->flag, static_cast<size_t>(left));
            copied += left;
            room -= left;
            b->flag = b->length;
            const uint32_t seq = b->seq();
            // delivered_seq advances only when a segment is read out completely. A partly read
            // segment stays at the front of the queue.
            r.delivered_seq = seq;
            const bool end = b->last();
            SegmentBuffer* next = b->next;
            r.queue.unlink(b);
            released.add(b);
            if (end || !next || next->seq() != seq + 1 || next->channel() != c) break;
            b = next;
        }
    }
    if (released.n > 0) {
        std::lock_guard lock(r.free_lock);
        r.free_list.push_chain(released.first, released.last, released.n);
    }
    return copied;
}

// ---- path-size probing ---------------------------------------------------------------------

void mtu_step(EngineState&, Session& session) {
    SendStream* s = session.send_stream;
    int32_t sock = session.socket;
    // Probing runs only for a session that is up and has no segment size yet. The first reply that
    // sets a size ends it.
    if (!s || sock <= 0 || session.state != SESSION_UP || s->segment_size != 0) return;
    TimeOfDay now = now_time();
    uint64_t last = s->probe_time;
    // There is one probe per MTU_PROBE_INTERVAL_US. Each probe is MTU_PROBE_STEP smaller than the
    // last, until the size falls to SEGMENT_DEFAULT_PAYLOAD.
    if (last != 0 && elapsed_since(last, now) <= MTU_PROBE_INTERVAL_US) return;
    s->probe_time = pack_time(now);
    const int size = s->probe_size;
    uint8_t p[MTU_HEADER + MTU_FIRST_PROBE] = {};
    p_header(p, MSG_MTU_PROBE);
    put_be16(p + 4, static_cast<uint16_t>(size));
    put_be16(p + 6, static_cast<uint16_t>(random_range(0, 65535)));
    udp_sendto(sock, p, MTU_HEADER + size, reinterpret_cast<const sockaddr*>(&session.peer_sockaddr),
               session.peer_sockaddr_len);
    if (size > SEGMENT_DEFAULT_PAYLOAD) s->probe_size = static_cast<uint16_t>(size - MTU_PROBE_STEP);
}

void on_mtu_probe(Session& session, int32_t sock, const uint8_t* p, int size, const sockaddr* from,
                  int from_len) {
    if (size < MTU_HEADER) return;
    const int n = get_be16(p + 4);
    if (size != MTU_HEADER + n) return;  // only a probe that arrived whole is answered
    uint8_t reply[MTU_HEADER] = {};
    p_header(reply, MSG_MTU_REPLY);
    put_be16(reply + 4, static_cast<uint16_t>(n));
    put_be16(reply + 6, static_cast<uint16_t>(random_range(0, 65535)));
    // An established session answers on its path. Before that, the answer goes back to whoever
    // sent the probe.
    if (session.state == SESSION_UP)
        udp_sendto(sock, reply, MTU_HEADER, reinterpret_cast<const sockaddr*>(&session.peer_sockaddr),
                   session.peer_sockaddr_len);
    else
        udp_sendto(sock, reply, MTU_HEADER, from, from_len);
}

void on_mtu_reply(SendStream& s, const uint8_t* p, int size) {
    if (size < MTU_HEADER) return;
    const int n = get_be16(p + 4);
    // Only sizes this side probes count; a path that carries more than a buffer holds still gets
    // segments of one buffer.
    if (n < MTU_LAST_PROBE || n >= 1500) return;
    const uint16_t usable = static_cast<uint16_t>(std::min(n, SEGMENT_MAX_PAYLOAD));
    if (usable > s.segment_size) s.segment_size = usable;
}

// ---- dispatch and keepalive ----------------------------------------------------------------

void stream_dispatch(EngineState& engine, Session& session, uint16_t type, uint8_t* packet, int size,
                     const sockaddr* from, int from_len) {
    // Messages shorter than the 4-byte header, and sessions whose socket is closed, are dropped
    // before any handler runs.
    if (!packet || size < 4) return;
    const int32_t sock = session.socket;
    if (sock <= 0) return;
    switch (type) {
    case MSG_MTU_PROBE: on_mtu_probe(session, sock, packet, size, from, from_len); break;
    case MSG_MTU_REPLY:
        if (session.send_stream) on_mtu_reply(*session.send_stream, packet, size);
        break;
    case MSG_SEGMENT:
        if (session.recv_stream) {
            on_segment(*session.recv_stream, sock, packet, size, from, from_len);
            engine_note_session_news(engine, session.id);  // whoever reads the stream may go on
        }
        break;
    case MSG_ACK_REQUEST:
        if (session.recv_stream) on_ack_request(*session.recv_stream, sock, packet, size, from, from_len);
        break;
    case MSG_ACK:
        if (session.send_stream) on_ack(*session.send_stream, packet, size);
        break;
    default: break;
    }
}

void stream_on_peer_link(Session& session, int32_t peer_window, uint32_t peer_tx_packets,
                         uint32_t peer_tx_resent) {
    if (RecvStream* r = session.recv_stream) {
        std::lock_guard lock(r->stats_lock);
        r->peer_tx_packets = peer_tx_packets;
        r->peer_tx_resent = peer_tx_resent;
    }
    SendStream* s = session.send_stream;
    // The peer's window is taken only once, while window_limit is 0. Credits start at the peer's
    // figure, and the limit is the smallest of that figure, this side's buffer count and
    // STREAM_MAX_WINDOW.
    if (!s || s->window_limit != 0 || peer_window <= 0) return;
    const int window = std::min(peer_window, 0xffff);
    s->credits = static_cast<uint16_t>(window);
    s->window_limit = static_cast<uint16_t>(std::min({window, int{s->buffer_count}, STREAM_MAX_WINDOW}));
    stream_sender_wake();
}

// ---- statistics ----------------------------------------------------------------------------

void stream_count_frame(SendStream* s, int bytes) { stream_count_frames(s, 1, bytes); }

void stream_count_frames(SendStream* s, int packets, int bytes) {
    if (!s || packets <= 0 || bytes <= 0) return;
    std::lock_guard lock(s->stats_lock);
    s->tx_packets += static_cast<uint32_t>(packets);
    s->bytes_total += static_cast<uint64_t>(bytes);
    s->bytes_period += static_cast<uint32_t>(bytes);
}

void stream_count_received(RecvStream* r, int bytes) {
    if (!r || bytes <= 0) return;
    std::lock_guard lock(r->stats_lock);
    r->bytes_total += static_cast<uint64_t>(bytes);
    r->bytes_period += static_cast<uint32_t>(bytes);
}

namespace {

template <class Stream>
void measure(Stream& st, uint32_t packets, uint32_t resent, int64_t now) {
    // This measures at most once every 2 seconds. Example: 204800 bytes in a 4-second period give
    // a rate of 50 KiB/s. The loss figure is resends as a percent of the packet count it is given.
    if (now < st.measured + 2) return;
    // With no packets, only `measured` moves; bytes_period is kept for the next period.
    if (packets != 0) {
        const auto d = static_cast<float>(now - st.measured);
        const auto d0 = static_cast<float>(now - st.created);
        st.rate = static_cast<float>(st.bytes_period) / 1024.0f / d;
        st.rate_avg = static_cast<float>(st.bytes_total / 1024) / d0;
        st.loss = static_cast<float>(resent) / static_cast<float>(packets) * 100.0f;
        st.bytes_period = 0;
    }
    st.measured = now;
}

}  // namespace

int64_t stream_next_due_us(Session& session, int64_t now_us) {
    SendStream* s = session.send_stream;
    // A stream still probing its path size needs the short cycle. Otherwise the next work is a
    // measurement, at `measured` + 2 seconds converted to microseconds.
    if (s && s->segment_size == 0) return now_us;  // probes go out in the short cycle
    int64_t due = INT64_MAX;
    if (s) {
        std::lock_guard lock(s->stats_lock);
        due = std::min(due, (s->measured + 2) * 1000000);
    }
    if (RecvStream* r = session.recv_stream) {
        std::lock_guard lock(r->stats_lock);
        due = std::min(due, (r->measured + 2) * 1000000);
    }
    return due;
}

void stats_step(Session& session) {
    const int64_t now = time_seconds();
    if (SendStream* s = session.send_stream) {
        std::lock_guard lock(s->stats_lock);
        measure(*s, s->tx_packets, s->tx_resent, now);
    }
    if (RecvStream* r = session.recv_stream) {
        std::lock_guard lock(r->stats_lock);
        // The receive side judges loss by the sender's own counts, which the peer reports through
        // stream_on_peer_link.
        measure(*r, r->peer_tx_packets, r->peer_tx_resent, now);
    }
}

void stream_fill_info(const Session& session, SessionInfo* info) {
    if (!info) return;
    if (SendStream* s = session.send_stream) {
        std::lock_guard lock(s->stats_lock);
        info->tx_rate_avg = s->rate_avg;
        info->tx_rate = s->rate;
        info->tx_packets = static_cast<int32_t>(s->tx_packets);
        info->tx_resent = static_cast<int32_t>(s->tx_resent);
        info->tx_loss = s->loss;
    }
    if (RecvStream* r = session.recv_stream) {
        std::lock_guard lock(r->stats_lock);
        info->rx_rate_avg = r->rate_avg;
        info->rx_rate = r->rate;
        info->peer_tx_packets = static_cast<int32_t>(r->peer_tx_packets);
        info->peer_tx_resent = static_cast<int32_t>(r->peer_tx_resent);
        info->rx_loss = r->loss;
    }
}

// ---- the sender thread ---------------------------------------------------------------------

int stream_sender_pass(EngineState& engine, bool* pending) {
    bool any = false;
    int sent = 0;
    {
        std::lock_guard lock(engine.session_lock);
        for (Session* s = engine.sessions; s; s = s->next) {
            SendStream* st = s->send_stream;
            const int32_t sock = s->socket;
            // Only sessions that are up, with an open socket and data queued or in flight, are
            // pumped. `pending` reports whether any such session exists.
            if (sock <= 0 || !st || s->state != SESSION_UP) continue;
            if (st->unsent.count == 0 && st->inflight.count == 0) continue;
            any = true;
            sent += stream_pump(st, sock, reinterpret_cast<const sockaddr*>(&s->peer_sockaddr),
                                s->peer_sockaddr_len, s->rtt_us);
        }
    }
    if (pending) *pending = any;
    return sent;
}

void stream_sender_wake() {
    SenderWake& w = sender_wake();
    {
        std::lock_guard lock(w.lock);
        ++w.generation;
    }
    w.cv.notify_all();
}

void stream_sender_run(EngineState& engine) {
    using namespace std::chrono_literals;
    SenderWake& w = sender_wake();
    while (engine.running) {
        uint64_t seen;
        {
            std::lock_guard lock(w.lock);
            seen = w.generation;
        }
        bool pending = false;
        if (stream_sender_pass(engine, &pending) > 0) continue;
        // With data out, the timers need a look every millisecond (sooner when an acknowledgement
        // or a write arrives); with nothing out, only a write can give work, so sleep until one
        // (or until p2p_shutdown wakes the loop).
        std::unique_lock lock(w.lock);
        auto woken = [&] { return w.generation != seen || !engine.running; };
        if (pending) {
            w.cv.wait_for(lock, 1ms, woken);
        } else {
            w.cv.wait(lock, woken);
        }
    }
}
