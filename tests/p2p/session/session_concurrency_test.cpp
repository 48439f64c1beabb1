// Sessions closed and failed while other threads send frames, query, read and write them and
// the receive pass walks the table. Run under ThreadSanitizer (and ASan) this shows that the
// calls that run without session_lock never touch a freed session or a closed descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/session/dispatch.h"
#include "p2p/session/session.h"
#include "session_test_util.h"

using namespace session_test;

namespace {

std::atomic<int> frames_delivered{0};
std::mutex delivered_lock;
std::condition_variable delivered;
void count_frame(int32_t, const uint8_t*, int32_t) {
    {
        std::lock_guard<std::mutex> g(delivered_lock);
        frames_delivered.fetch_add(1);
    }
    delivered.notify_all();
}

void make_up(Session& s, const sockaddr_in& peer) {
    std::lock_guard io(s.io_lock);
    memcpy(&s.peer_sockaddr, &peer, sizeof peer);
    s.peer_sockaddr_len = sizeof peer;
    strcpy(s.peer_addr, "127.0.0.1");
    s.peer_port = ntohs(peer.sin_port);
    s.path = 2;
    s.state = SESSION_UP;
}

TEST(SessionConcurrency, PinnedSessionOutlivesItsClose) {
    EngineState engine;
    int32_t id = session_open(engine, "GW");
    Session* pinned = session_pin(engine, id);
    ASSERT_NE(nullptr, pinned);
    session_close(engine, id);
    EXPECT_EQ(nullptr, session_pin(engine, id));  // gone from the table...
    EXPECT_EQ(0, engine.session_count);
    EXPECT_EQ(id, pinned->id);  // ...but alive until the last pin is dropped
    EXPECT_EQ(0, pinned->socket);
    session_unpin(engine, pinned);
}

TEST(SessionConcurrency, CloseWhileOtherThreadsSendQueryAndReceive) {
    EngineState engine;
    strcpy(engine.identity, "CLIENT-ID");
    engine.callbacks.on_datagram = count_frame;
    Endpoint echo;  // the peer: sends every frame back to the session socket it came from
    const sockaddr_in peer = echo.addr();

    constexpr int SLOTS = 4;
    std::atomic<int32_t> slots[SLOTS];
    for (auto& s : slots) s = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> frames_sent{0}, queries_up{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            uint8_t payload[200] = {1, 2, 3};
            char buffer[64];
            while (!stop) {
                for (auto& slot : slots) {
                    int32_t id = slot;
                    if (session_send_frame(engine, id, payload, sizeof payload) == 200) frames_sent++;
                    SessionInfo info{};
                    if (session_query(engine, id, &info) == 0 && info.state == SESSION_UP) queries_up++;
                    session_send(engine, id, "ping", 4);
                    session_recv(engine, id, buffer, sizeof buffer);
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) peer_receive_pass(engine, 2);
    });
    threads.emplace_back([&] {
        while (!stop) {
            session_tick(engine);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        Datagram d;
        while (!stop)
            if (echo.receive(&d, 5) && !d.is_v)
                echo.send_raw(d.from_port, d.bytes.data(), static_cast<int>(d.bytes.size()));
    });

    // The closing thread: open, bring up, publish, then close older sessions or fail them as
    // the handlers do (state first, then the socket).
    for (int i = 0; i < 300; ++i) {
        int32_t id = session_open(engine, "GW");
        ASSERT_GT(id, 0);
        {
            std::lock_guard lock(engine.session_lock);
            make_up(*find_session(engine, id), peer);
        }
        int32_t old = slots[i % SLOTS].exchange(id);
        if (i % 3 == 0) {
            std::lock_guard lock(engine.session_lock);
            if (Session* s = find_session(engine, old)) {
                s->state = SESSION_TIMEOUT;
                session_shutdown(engine, *s);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        session_close(engine, old);
    }
    // The last sessions stay up until a frame has come back through the receive pass: on a slow
    // host (wine, a loaded machine) every session above may be gone before its first echo.
    {
        std::unique_lock<std::mutex> g(delivered_lock);
        delivered.wait_for(g, std::chrono::seconds(20), [] { return frames_delivered.load() > 0; });
    }
    for (auto& slot : slots) session_close(engine, slot.exchange(0));
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(0, engine.session_count);
    EXPECT_EQ(nullptr, engine.sessions);
    EXPECT_GT(frames_sent.load(), 0);
    EXPECT_GT(queries_up.load(), 0);
    EXPECT_GT(frames_delivered.load(), 0);
}

}  // namespace
