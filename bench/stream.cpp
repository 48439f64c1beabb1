// Reliable stream benchmarks.
//
// Goodput/<loss per mille>/<message size>: one stream pair on loopback (each end with its
// receive, sender and tick threads), one direction, after a warm-up that lets the window grow to
// its limit. Loss is applied on arrival at both ends (segments and acknowledgements alike). On
// loopback the round trip (measured in the same run by a UDP ping-pong) is a few microseconds, so
// the window bound (20 segments per round trip) is far away and thread wake-ups set the pace.
//
// WindowBound/<message size>: the same pair through the impairment relay with 10 ms each way
// and no loss, where the window is what limits: goodput against 20 segments per 20 ms round trip.
//
// SenderIdleCpu: CPU time of the sender thread over 5 s with an up session and nothing to send,
// against the reference of a sender that polls every millisecond while idle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>
#include <time.h>
#include <vector>

#include "p2p/session/stream_internal.h"
#include "testbed/impair/impair.h"
#include "testbed/impair/stream_link.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median loopback UDP round trip in microseconds (a ping-pong between two sockets).
double loopback_rtt_us() {
    static double measured = [] {
        int32_t s1 = udp_open(0, "127.0.0.1"), s2 = udp_open(0, "127.0.0.1");
        sockaddr_in a1{}, a2{};
        socklen_t len = sizeof a1;
        getsockname(s1, reinterpret_cast<sockaddr*>(&a1), &len);
        len = sizeof a2;
        getsockname(s2, reinterpret_cast<sockaddr*>(&a2), &len);
        std::atomic<bool> stop{false};
        std::thread echo([&] {
            uint8_t buf[1500];
            while (!stop) {
                bool ready = false;
                if (udp_wait_readable(&s2, 1, 20, &ready) <= 0) continue;
                sockaddr_storage from{};
                int from_len = 0;
                int n = udp_recvfrom(s2, buf, sizeof buf, &from, &from_len);
                if (n > 0) udp_sendto(s2, buf, n, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        });
        std::vector<double> samples;
        uint8_t buf[1416] = {};
        for (int i = 0; i < 2000; ++i) {
            auto t0 = Clock::now();
            udp_sendto(s1, buf, sizeof buf, reinterpret_cast<sockaddr*>(&a2), sizeof a2);
            bool ready = false;
            if (udp_wait_readable(&s1, 1, 1000, &ready) <= 0) continue;
            udp_recvfrom(s1, buf, sizeof buf, nullptr, nullptr);
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        stop = true;
        echo.join();
        udp_close(&s1);
        udp_close(&s2);
        if (samples.empty()) return 0.0;
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() / 2];
    }();
    return measured;
}

constexpr auto WRITER_POLL = std::chrono::microseconds(20);

// Payload bytes per segment for messages of `size` with segments of up to `segment` bytes.
double segment_payload(int size, int segment) {
    int segments = (size + segment - 1) / segment;
    return static_cast<double>(size) / segments;
}

struct Pair {
    StreamEnd a, b;
    ImpairRelay* relay = nullptr;
    std::atomic<bool> relay_stop{false};
    std::thread relay_thread;
    bool ok = false;

    // delay_us > 0: through the relay with that delay each way; else straight.
    Pair(double loss, uint32_t delay_us) {
        const uint32_t rtt = 2 * delay_us;
        ok = stream_end_open(a, rtt, 5) && stream_end_open(b, rtt, 6);
        if (!ok) return;
        if (delay_us > 0) {
            ImpairConfig config;
            config.delay_us = delay_us;
            relay = impair_open(config, "127.0.0.1", 0, 0);
            if (!(ok = relay != nullptr)) return;
            impair_set_peer(relay, 0, a.address);
            impair_set_peer(relay, 1, b.address);
            sockaddr_in via{};
            addr_resolve_ipv4("127.0.0.1", impair_port(relay, 0), &via);
            stream_end_point_to(a, via);
            addr_resolve_ipv4("127.0.0.1", impair_port(relay, 1), &via);
            stream_end_point_to(b, via);
            relay_thread = std::thread([this] { impair_run(relay, relay_stop); });
        } else {
            stream_end_point_to(a, b.address);
            stream_end_point_to(b, a.address);
        }
        a.drop = b.drop = loss;
        stream_end_start(a, true);
        stream_end_start(b, true);
        stream_end_keepalive(a);
        stream_end_keepalive(b);
        // Path-size probing answers within a tick or two.
        for (int i = 0; i < 200 && a.session.send_stream->segment_size == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Pair() {
        stream_end_close(a);
        stream_end_close(b);
        relay_stop = true;
        if (relay_thread.joinable()) relay_thread.join();
        impair_close(relay);
    }
    // Sends `count` messages of `size` bytes from a to b; returns false on a mismatch or stall.
    bool transfer(int count, int size) {
        MessagePlan plan{77, size, size};
        std::atomic<bool> abort{false};
        auto deadline = Clock::now() + std::chrono::seconds(120);
        int written = 0;
        std::thread writer([&] { written = stream_write_plan(a, plan, count, deadline, abort, WRITER_POLL); });
        std::vector<uint8_t> got(static_cast<size_t>(size) + 1), want(static_cast<size_t>(size));
        bool good = true;
        for (int i = 0; i < count && good; ++i) {
            int r;
            while ((r = stream_read(b.session.recv_stream, nullptr, got.data(), size + 1)) == 0) {
                if (Clock::now() > deadline) break;
                std::this_thread::sleep_for(WRITER_POLL);
            }
            plan.fill(i, want.data(), size);
            good = r == size && std::equal(want.begin(), want.end(), got.begin());
        }
        abort = !good;
        writer.join();
        return good && written == count;
    }
    // Transfers until the sender's window has grown to its limit (bounded).
    bool warm_up(int size) {
        const int count = std::max(1, (256 << 10) / size);
        for (int round = 0; round < 400; ++round) {
            if (!transfer(count, size)) return false;
            if (a.session.send_stream->cwnd >= a.session.send_stream->window_limit) return true;
        }
        return true;  // lossy runs may never hold the limit; measure where the window settles
    }
};

// Runs the measured transfers and reports goodput against 20 segments per round trip.
void measure(benchmark::State& state, Pair& pair, int size, int count, double rtt_us) {
    if (!pair.ok) {
        state.SkipWithError("cannot open the stream pair");
        return;
    }
    if (!pair.warm_up(size)) {
        state.SkipWithError("warm-up transfer failed");
        return;
    }
    const uint32_t rounds_before = pair.a.session.send_stream->request_rounds;
    const uint32_t resent_before = [&] {
        SessionInfo info{};
        stream_fill_info(pair.a.session, &info);
        return static_cast<uint32_t>(info.tx_resent);
    }();
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!pair.transfer(count, size)) {
            state.SkipWithError("transfer failed");
            return;
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        seconds += s;
        state.SetIterationTime(s);
    }
    const double bytes = static_cast<double>(count) * size * static_cast<double>(state.iterations());
    const double goodput = bytes / seconds;
    const int segment = pair.a.session.send_stream->segment_size;
    const double bound = 20.0 * segment_payload(size, segment ? segment : 1024) / (rtt_us / 1e6);
    SessionInfo info{};
    stream_fill_info(pair.a.session, &info);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["goodput_MBps"] = goodput / 1e6;
    state.counters["msgs_per_s"] = static_cast<double>(count) * static_cast<double>(state.iterations()) / seconds;
    state.counters["bound_MBps"] = bound / 1e6;
    state.counters["ratio_to_bound"] = goodput / bound;
    state.counters["rtt_us"] = rtt_us;
    state.counters["cwnd"] = pair.a.session.send_stream->cwnd.load();
    state.counters["segment"] = segment;
    state.counters["requests"] = static_cast<double>(pair.a.session.send_stream->request_rounds - rounds_before);
    state.counters["resent"] = static_cast<double>(static_cast<uint32_t>(info.tx_resent) - resent_before);
}

void Goodput(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 1000.0;
    const int size = static_cast<int>(state.range(1));
    const double rtt_us = loopback_rtt_us();
    Pair pair(loss, 0);
    measure(state, pair, size, std::max(1, (2 << 20) / size), rtt_us);
}

void WindowBound(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    Pair pair(0, 10'000);
    measure(state, pair, size, std::max(1, (size < 1400 ? 256 << 10 : 1 << 20) / size), 20'000);
}

double thread_cpu_us(std::thread& t) {
    clockid_t id;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return -1;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The idle sender's CPU time over `seconds`; reference: pass, then a 1 ms pause, for ever.
double idle_sender_cpu_us(bool reference, int seconds) {
    StreamEnd e;
    if (!stream_end_open(e, 0)) return -1;
    stream_end_point_to(e, e.address);
    e.engine.running = 1;
    std::thread sender([&] {
        if (!reference) {
            stream_sender_run(e.engine);
            return;
        }
        while (e.engine.running) {
            if (stream_sender_pass(e.engine, nullptr) == 0) wait_us(1000);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double before = thread_cpu_us(sender);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double used = thread_cpu_us(sender) - before;
    e.engine.running = 0;
    stream_sender_wake();
    sender.join();
    stream_end_close(e);
    return used;
}

void SenderIdleCpu(benchmark::State& state) {
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours = idle_sender_cpu_us(false, 5);
        reference = idle_sender_cpu_us(true, 5);
        state.SetIterationTime(10);
    }
    state.counters["cpu_us_per_5s"] = ours;
    state.counters["core_pct"] = ours / 5e6 * 100;
    state.counters["ref_1ms_poll_cpu_us"] = reference;
    state.counters["ratio_to_ref"] = reference > 0 ? ours / reference : 0;
}

}  // namespace

BENCHMARK(Goodput)
    ->ArgNames({"loss_permille", "size"})
    ->Args({0, 100})
    ->Args({0, 10'240})
    ->Args({50, 100})
    ->Args({50, 10'240})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(WindowBound)
    ->ArgNames({"size"})
    ->Args({100})
    ->Args({10'240})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SenderIdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
