// A stand-in for the engine in tunnel tests: records what the service sends and closes, and
// answers online/open/query/recv from a script the test sets. One per process (the calls are
// plain functions); reset() before each test.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/peer.h"

// Holds the state shared between a test and the callbacks in scripted_peer(); each callback takes
// lock before touching it, while tests read and set the fields directly.
struct ScriptedPeer {
    std::mutex lock;  // frames come from the reader thread
    int inits = 0;
    int shutdowns = 0;
    int online = 1;
    std::deque<int32_t> open_results;  // what successive opens return (then 1, 2, 3, ...)
    int32_t next_id = 1;
    // Gets the serial of every open call, including those answered from open_results, so its size
    // counts attempts rather than successful opens.
    std::vector<std::string> opened;
    std::vector<int32_t> closed;
    int query_result = 0;
    // Only copied whole into the caller's SessionInfo when its state is 1; any other state passes
    // just the state field.
    SessionInfo info{};
    std::deque<std::vector<uint8_t>> inbox;  // stream messages recv hands out, one per call
    std::vector<std::vector<uint8_t>> sent;  // stream sends
    std::vector<int32_t> frame_lengths;      // every send_frame length, refused ones included
    std::vector<std::vector<uint8_t>> frames;  // frames accepted (length <= 1492)
    std::vector<int32_t> batches;              // the count of every send_frames call
    std::string server = "127.0.0.1";
    int network_changes = 0;  // p2p_network_changed calls

    // Puts every field except server back to its starting value, under lock. The single static
    // instance outlives each test, so a test that changed server keeps that value.
    void reset() {
        std::lock_guard<std::mutex> g(lock);
        inits = shutdowns = 0;
        online = 1;
        open_results.clear();
        next_id = 1;
        opened.clear();
        closed.clear();
        query_result = 0;
        info = SessionInfo{};
        inbox.clear();
        sent.clear();
        frame_lengths.clear();
        frames.clear();
        batches.clear();
        network_changes = 0;
    }
};

// A function-local static, so one instance for the whole process, built on the first call.
inline ScriptedPeer& scripted() {
    static ScriptedPeer peer;
    return peer;
}

// The callbacks are captureless lambdas listed by position in TunnelPeer's order; they reach their
// state only through scripted().
inline const TunnelPeer& scripted_peer() {
    static const TunnelPeer calls{
        [](const char*, uint16_t, const char*, const EngineCallbacks*) {
            std::lock_guard<std::mutex> g(scripted().lock);
            ++scripted().inits;
            return 0;
        },
        [] {
            std::lock_guard<std::mutex> g(scripted().lock);
            ++scripted().shutdowns;
        },
        [] {
            std::lock_guard<std::mutex> g(scripted().lock);
            return scripted().online;
        },
        [](const char* serial) -> int32_t {
            ScriptedPeer& p = scripted();
            std::lock_guard<std::mutex> g(p.lock);
            p.opened.emplace_back(serial);
            // Queued results are used first: with open_results {-5}, the first open returns -5 and
            // the next returns next_id, 1.
            if (!p.open_results.empty()) {
                int32_t r = p.open_results.front();
                p.open_results.pop_front();
                return r;
            }
            return p.next_id++;
        },
        [](int32_t id) {
            std::lock_guard<std::mutex> g(scripted().lock);
            scripted().closed.push_back(id);
        },
        [](int32_t, SessionInfo* info) -> int32_t {
            ScriptedPeer& p = scripted();
            std::lock_guard<std::mutex> g(p.lock);
            // A nonzero query_result is returned as is and leaves info untouched, so the scripted
            // state is not reported.
            if (p.query_result != 0) return p.query_result;
            if (info) {
                info->state = p.info.state;
                if (p.info.state == 1) *info = p.info;
            }
            return 0;
        },
        [](int32_t, void* buffer, int32_t capacity) -> int32_t {
            ScriptedPeer& p = scripted();
            std::lock_guard<std::mutex> g(p.lock);
            // Returns 0 when nothing is queued; otherwise it hands out one message per call, cut
            // to capacity with the rest dropped. For example, a 2000-byte message read with
            // capacity 1500 returns 1500.
            if (p.inbox.empty()) return 0;
            std::vector<uint8_t> m = std::move(p.inbox.front());
            p.inbox.pop_front();
            int32_t n = static_cast<int32_t>(m.size()) < capacity ? static_cast<int32_t>(m.size())
                                                                    : capacity;
            std::memcpy(buffer, m.data(), static_cast<size_t>(n));
            return n;
        },
        [](int32_t, const void* data, int32_t length) -> int32_t {
            ScriptedPeer& p = scripted();
            std::lock_guard<std::mutex> g(p.lock);
            const uint8_t* b = static_cast<const uint8_t*>(data);
            p.sent.emplace_back(b, b + length);
            return length;
        },
        [](int32_t, const void* data, int32_t length) -> int32_t {
            ScriptedPeer& p = scripted();
            std::lock_guard<std::mutex> g(p.lock);
            p.frame_lengths.push_back(length);
            if (length > 1492) return -3;  // the engine's datagram limit
            const uint8_t* b = static_cast<const uint8_t*>(data);
            p.frames.emplace_back(b, b + length);
            return length;
        },
        [](char* buffer, int32_t capacity) -> int32_t {
            std::lock_guard<std::mutex> g(scripted().lock);
            // Copies at most capacity - 1 characters and always ends the text with a terminator,
            // so capacity must be at least 1.
            std::strncpy(buffer, scripted().server.c_str(), static_cast<size_t>(capacity - 1));
            buffer[capacity - 1] = '\0';
            return 0;
        },
        [](int32_t, const FrameRef* frames, int32_t count) -> int32_t {
            ScriptedPeer& p = scripted();
            std::lock_guard<std::mutex> g(p.lock);
            // The batch count is recorded even when the batch is refused. frame_lengths and frames
            // only grow when every frame is within 1492 bytes.
            p.batches.push_back(count);
            for (int32_t i = 0; i < count; ++i)
                if (frames[i].length > 1492) return -3;  // the engine refuses the whole batch
            for (int32_t i = 0; i < count; ++i) {
                const uint8_t* b = static_cast<const uint8_t*>(frames[i].data);
                p.frame_lengths.push_back(frames[i].length);
                p.frames.emplace_back(b, b + frames[i].length);
            }
            return count;
        },
        [] {
            // Only counts the calls; the roaming tests compare this count with the number of
            // network changes they expect.
            std::lock_guard<std::mutex> g(scripted().lock);
            ++scripted().network_changes;
        },
    };
    return calls;
}
