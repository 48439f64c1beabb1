// Inside the reliable stream: the two stream records, their buffers and the packet handlers.
// Only stream.cpp and the stream's tests include this; everyone else uses p2p/session/stream.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include "platform/socket.h"

#include "p2p/session/stream.h"

constexpr int SEGMENT_HEADER = 16;
constexpr int SEGMENT_MAX_PAYLOAD = 1400;      // what one buffer holds
constexpr int SEGMENT_DEFAULT_PAYLOAD = 1024;  // until path-size probing finds a size
constexpr int STREAM_MAX_WINDOW = 20;          // segments in flight, at most
constexpr int ACK_HEADER = 20;
constexpr int ACK_MAX_MISSING = 370;           // 20 + 4 * 370 = 1500 bytes, one datagram
constexpr int ACK_REQUEST_SIZE = 20;
constexpr int MTU_HEADER = 16;
constexpr int MTU_FIRST_PROBE = 1400;
constexpr int MTU_PROBE_STEP = 32;
constexpr int MTU_LAST_PROBE = 1016;           // 1400 - 12 * 32; probing stays here
constexpr uint32_t MTU_PROBE_INTERVAL_US = 300'000;
constexpr uint32_t RTT_MIN_US = 5'000;
constexpr uint32_t RTT_MAX_US = 500'000;
constexpr int CWND_GROW_ACKS = 20;             // clean acknowledgements in a row to grow by one
constexpr int CWND_SHRINK_ACKS = 3;            // lossy acknowledgements in a row to shrink by one

// Byte offsets of MSG_SEGMENT.
constexpr int SEG_LENGTH = 4;
constexpr int SEG_CRC = 6;
constexpr int SEG_SEQ = 8;
constexpr int SEG_LAST = 12;
constexpr int SEG_RESENDS = 13;
constexpr int SEG_WINDOW = 14;
constexpr int SEG_CHANNEL = 15;

struct SegmentBuffer {
    uint16_t length;  // payload bytes held
    uint16_t flag;    // send side: 1 = reported missing, resend; receive side: bytes already read
    SegmentBuffer* prev;
    SegmentBuffer* next;
    uint8_t datagram[SEGMENT_HEADER + SEGMENT_MAX_PAYLOAD];  // the MSG_SEGMENT as on the wire

    uint32_t seq() const;
    bool last() const { return datagram[SEG_LAST] != 0; }
    uint8_t channel() const { return datagram[SEG_CHANNEL]; }
};

// A doubly linked list of buffers. `count` is written under the list's lock and may be read
// without it (a stale count costs at most one pass).
struct SegmentList {
    SegmentBuffer* head = nullptr;
    SegmentBuffer* tail = nullptr;
    std::atomic<uint16_t> count{0};

    void push_back(SegmentBuffer* b);
    void push_chain(SegmentBuffer* first, SegmentBuffer* last, uint16_t n);  // first..last, linked
    SegmentBuffer* pop_front();
    void unlink(SegmentBuffer* b);
    void insert_before(SegmentBuffer* at, SegmentBuffer* b);  // at == null: append
};

// Times are kept as one 64-bit word (seconds << 32 | microseconds) so that the sender and the
// receive thread can store and read them without a lock and without tearing.
using AtomicTime = std::atomic<uint64_t>;

struct SendStream {
    SegmentBuffer* buffers = nullptr;
    uint32_t last_seq = 0;  // write_lock
    AtomicTime last_tx_time{0};
    uint16_t clean_acks = 0;  // acknowledgement handler only
    uint16_t lossy_acks = 0;
    std::atomic<uint32_t> request_rounds{0};
    std::atomic<uint16_t> requests{0};
    std::atomic<uint16_t> window_limit{0};
    std::atomic<uint16_t> cwnd{1};
    std::atomic<uint16_t> credits{0};
    std::atomic<uint16_t> segment_size{0};
    std::atomic<uint16_t> probe_size{MTU_FIRST_PROBE};
    AtomicTime probe_time{0};
    // Statistics (stats_lock).
    int64_t created = 0;
    int64_t measured = 0;
    uint64_t bytes_total = 0;
    float rate_avg = 0;
    uint32_t bytes_period = 0;
    float rate = 0;
    uint32_t tx_packets = 0;
    uint32_t tx_resent = 0;
    float loss = 0;

    uint16_t buffer_count = 0;
    SegmentList free_list, unsent, inflight;
    std::mutex free_lock, unsent_lock, inflight_lock, stats_lock;
    // Serialises whole writes, so that two writers never interleave their segments.
    std::mutex write_lock;
};

struct RecvStream {
    SegmentBuffer* buffers = nullptr;
    std::atomic<uint32_t> highest_seq{0};
    std::atomic<uint32_t> delivered_seq{0};  // changed under queue_lock
    std::atomic<uint16_t> since_ack{0};
    // Statistics (stats_lock).
    int64_t created = 0;
    int64_t measured = 0;
    uint64_t bytes_total = 0;
    float rate_avg = 0;
    uint32_t bytes_period = 0;
    float rate = 0;
    uint32_t peer_tx_packets = 0;
    uint32_t peer_tx_resent = 0;
    float loss = 0;

    int32_t buffer_count = 0;
    SegmentList free_list, queue;
    std::mutex free_lock, queue_lock, stats_lock;
};

// One sending pass of a send stream to `peer` on `sock` (see stream.h).
int stream_pump(SendStream* stream, int32_t sock, const sockaddr* peer, int peer_len, uint32_t rtt_us);

// Packet handlers: `sock` is the socket the packet came in on, `from` its sender.
void on_segment(RecvStream& stream, int32_t sock, const uint8_t* packet, int size,
                const sockaddr* from, int from_len);
void on_ack_request(RecvStream& stream, int32_t sock, const uint8_t* packet, int size,
                    const sockaddr* from, int from_len);
void on_ack(SendStream& stream, const uint8_t* packet, int size);
void on_mtu_probe(Session& session, int32_t sock, const uint8_t* packet, int size,
                  const sockaddr* from, int from_len);
void on_mtu_reply(SendStream& stream, const uint8_t* packet, int size);

// Sends MSG_ACK: `highest` 0 means the receiver's highest stored number.
void send_ack(RecvStream& stream, int32_t sock, const sockaddr* to, int to_len, uint32_t highest,
              uint32_t extra);

// The acknowledgement timer's round-trip time: rtt_us clamped to 5..500 ms.
uint32_t stream_timer_rtt(uint32_t rtt_us);
