// Two stream halves on loopback, each with its own engine record, session, socket and threads
// (receive, sender, 50 ms tick), wired straight to each other or through the impairment relay:
// a bench for the reliable stream without the session set-up. Header-only, so that engine tests
// that link only the engine library can use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/byte_order.h"
#include "p2p/engine.h"
#include "p2p/net.h"
#include "p2p/p2p.h"
#include "base/runtime.h"
#include "p2p/session/session.h"
#include "p2p/session/stream.h"

struct StreamEnd {
    EngineState engine;
    Session session;
    sockaddr_in address{};  // where this end listens
    std::thread receiver, sender, ticker;
    // Impairment on arrival, for benches without a relay (decided under session_lock).
    double drop = 0;
    double duplicate = 0;
    std::mt19937_64 random{1};
};

// Opens the end's socket on 127.0.0.1 and its streams; the session is up with the given
// round-trip time. False on failure (stream_end_close cleans up either way).
inline bool stream_end_open(StreamEnd& e, uint32_t rtt_us, uint64_t seed = 1) {
    e.random.seed(seed);
    int32_t sock = udp_open(0, "127.0.0.1");
    if (sock <= 0) return false;
    udp_set_nonblocking(sock);
    socklen_t len = sizeof e.address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&e.address), &len);
    e.session.socket = sock;
    e.session.id = 1;
    e.session.send_stream = send_stream_create(0);
    e.session.recv_stream = recv_stream_create(0);
    e.session.rtt_us = rtt_us;
    e.session.state = SESSION_UP;
    e.session.path = 1;
    e.engine.sessions = &e.session;
    e.engine.session_count = 1;
    return e.session.send_stream && e.session.recv_stream;
}

inline void stream_end_point_to(StreamEnd& e, const sockaddr_in& to) {
    memcpy(&e.session.peer_sockaddr, &to, sizeof to);
    e.session.peer_sockaddr_len = sizeof to;
}

// What the peer's first keepalive brings: its window (its receive pool) opens the send window.
inline void stream_end_keepalive(StreamEnd& e) {
    std::lock_guard lock(e.engine.session_lock);
    stream_on_peer_link(e.session, STREAM_BUFFER_COUNT, 0, 0);
}

inline void stream_end_receive_loop(StreamEnd& e) {
    uint8_t buffer[1500];
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    while (e.engine.running) {
        int32_t sock = e.session.socket;
        bool ready = false;
        if (udp_wait_readable(&sock, 1, 20, &ready) <= 0) continue;
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage from{};
            int from_len = 0;
            int n = udp_recvfrom(sock, buffer, sizeof buffer, &from, &from_len);
            if (n <= 0) break;
            if (n < 4 || buffer[0] != 0x50) continue;
            std::lock_guard lock(e.engine.session_lock);
            if (e.drop > 0 && chance(e.random) < e.drop) continue;
            int times = e.duplicate > 0 && chance(e.random) < e.duplicate ? 2 : 1;
            for (int t = 0; t < times; ++t)
                stream_dispatch(e.engine, e.session, get_be16(buffer + 2), buffer, n,
                                reinterpret_cast<const sockaddr*>(&from), from_len);
        }
    }
}

inline void stream_end_tick_loop(StreamEnd& e) {
    while (e.engine.running) {
        {
            std::lock_guard lock(e.engine.session_lock);
            if (e.session.send_stream) mtu_step(e.engine, e.session);
            stats_step(e.session);
        }
        wait_us(50'000);
    }
}

// Starts the end's threads: receive, sender (stream_sender_run) and, if asked, the 50 ms tick
// (path-size probing and rate figures).
inline void stream_end_start(StreamEnd& e, bool tick) {
    e.engine.running = 1;
    e.receiver = std::thread([&e] { stream_end_receive_loop(e); });
    e.sender = std::thread([&e] { stream_sender_run(e.engine); });
    if (tick) e.ticker = std::thread([&e] { stream_end_tick_loop(e); });
}

inline void stream_end_stop(StreamEnd& e) {
    e.engine.running = 0;
    stream_sender_wake();
    for (std::thread* t : {&e.receiver, &e.sender, &e.ticker})
        if (t->joinable()) t->join();
}

inline void stream_end_close(StreamEnd& e) {
    stream_end_stop(e);
    int32_t sock = e.session.socket;
    udp_close(&sock);
    e.session.socket = 0;
    send_stream_free(e.session.send_stream);
    recv_stream_free(e.session.recv_stream);
    e.session.send_stream = nullptr;
    e.session.recv_stream = nullptr;
    e.engine.sessions = nullptr;
}

// A repeatable plan of messages: message i has a size in [min, max] and bytes, both derived
// from the seed and i alone, so a reader can check what a writer sent without sharing state.
struct MessagePlan {
    uint64_t seed = 1;
    int min_size = 1;
    int max_size = 10'240;

    static uint64_t mix(uint64_t x) {  // splitmix64
        x += 0x9e3779b97f4a7c15ull;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    }
    int size(int i) const {
        uint64_t span = static_cast<uint64_t>(max_size - min_size + 1);
        return min_size + static_cast<int>(mix(seed * 1'000'003 + static_cast<uint64_t>(i)) % span);
    }
    void fill(int i, uint8_t* out, int n) const {
        uint64_t x = mix(seed ^ (static_cast<uint64_t>(i) << 20));
        for (int k = 0; k < n; ++k) {
            if (k % 8 == 0) x = mix(x);
            out[k] = static_cast<uint8_t>(x >> (8 * (k % 8)));
        }
    }
};

using StreamDeadline = std::chrono::steady_clock::time_point;

// Writes messages 0..count-1 of the plan, each in as many writes as the pool needs. Returns the
// number of messages handed over completely before the deadline or the abort flag.
// `poll` is the pause when the send pool is full.
inline int stream_write_plan(StreamEnd& e, const MessagePlan& plan, int count, StreamDeadline deadline,
                             const std::atomic<bool>& abort,
                             std::chrono::microseconds poll = std::chrono::microseconds(500)) {
    static thread_local uint8_t message[65'536];
    for (int i = 0; i < count; ++i) {
        int n = plan.size(i);
        plan.fill(i, message, n);
        int offset = 0;
        while (offset < n) {
            if (abort || std::chrono::steady_clock::now() > deadline) return i;
            int r = stream_write(e.session.send_stream, 0, message + offset, n - offset);
            if (r > 0)
                offset += r;
            else
                std::this_thread::sleep_for(poll);
        }
    }
    return count;
}

// Reads messages 0..count-1 of the plan, one read each, with a buffer of `capacity` bytes, and
// checks size and bytes. Returns the number read intact; on a mismatch stops and says why.
inline int stream_read_plan(StreamEnd& e, const MessagePlan& plan, int count, int capacity,
                            StreamDeadline deadline, const std::atomic<bool>& abort, std::string* error) {
    static thread_local uint8_t got[65'536];
    static thread_local uint8_t want[65'536];
    if (capacity > static_cast<int>(sizeof got)) capacity = static_cast<int>(sizeof got);
    for (int i = 0; i < count; ++i) {
        int r = 0;
        while ((r = stream_read(e.session.recv_stream, nullptr, got, capacity)) == 0) {
            if (abort || std::chrono::steady_clock::now() > deadline) {
                if (error) *error = "timed out at message " + std::to_string(i);
                return i;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        int n = plan.size(i);
        plan.fill(i, want, n);
        if (r != n || memcmp(got, want, static_cast<size_t>(n)) != 0) {
            if (error)
                *error = "message " + std::to_string(i) + ": read " + std::to_string(r) + " bytes, want " +
                         std::to_string(n) + (r == n ? " (bytes differ)" : "");
            return i;
        }
    }
    return count;
}
