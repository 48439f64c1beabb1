// Reliable stream benchmarks on loopback.
//
// Goodput/<loss per mille>/<message size>: one stream pair (each end with its receive, sender and
// tick threads), one direction, after a warm-up that lets the window grow. Loss is applied on
// arrival at both ends (segments and acknowledgements alike). Reported against the bound the
// window and the round trip allow: 20 segments of 1400 bytes per loopback round trip, with the
// round trip measured in the same run by a UDP ping-pong.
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

struct Pair {
    StreamEnd a, b;
    bool ok = false;
    Pair(double loss) {
        ok = stream_end_open(a, 0, 5) && stream_end_open(b, 0, 6);
        if (!ok) return;
        stream_end_point_to(a, b.address);
        stream_end_point_to(b, a.address);
        a.drop = b.drop = loss;
        stream_end_start(a, true);
        stream_end_start(b, true);
        stream_end_keepalive(a);
        stream_end_keepalive(b);
        // Path-size probing answers within a tick or two on loopback.
        for (int i = 0; i < 200 && a.session.send_stream->segment_size == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Pair() {
        stream_end_close(a);
        stream_end_close(b);
    }
    // Sends `count` messages of `size` bytes from a to b; returns false on a mismatch or stall.
    bool transfer(int count, int size) {
        MessagePlan plan{77, size, size};
        std::atomic<bool> abort{false};
        auto deadline = Clock::now() + std::chrono::seconds(120);
        int written = 0;
        std::thread writer([&] { written = stream_write_plan(a, plan, count, deadline, abort); });
        std::vector<uint8_t> got(static_cast<size_t>(size) + 1), want(static_cast<size_t>(size));
        bool good = true;
        for (int i = 0; i < count && good; ++i) {
            int r;
            while ((r = stream_read(b.session.recv_stream, nullptr, got.data(), size + 1)) == 0) {
                if (Clock::now() > deadline) break;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            plan.fill(i, want.data(), size);
            good = r == size && std::equal(want.begin(), want.end(), got.begin());
        }
        abort = !good;
        writer.join();
        return good && written == count;
    }
};

void Goodput(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 1000.0;
    const int size = static_cast<int>(state.range(1));
    const double rtt_us = loopback_rtt_us();
    Pair pair(loss);
    if (!pair.ok) {
        state.SkipWithError("cannot open the stream pair");
        return;
    }
    const int count = std::max(1, (2 << 20) / size);  // about 2 MiB per iteration
    if (!pair.transfer(count, size)) {                 // warm-up: the window grows
        state.SkipWithError("warm-up transfer failed");
        return;
    }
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
    const double bound = 20.0 * 1400.0 / (rtt_us / 1e6);
    SessionInfo info{};
    stream_fill_info(pair.a.session, &info);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["goodput_MBps"] = goodput / 1e6;
    state.counters["bound_MBps"] = bound / 1e6;
    state.counters["ratio_to_bound"] = goodput / bound;
    state.counters["rtt_us"] = rtt_us;
    state.counters["cwnd"] = pair.a.session.send_stream->cwnd.load();
    state.counters["segment"] = pair.a.session.send_stream->segment_size.load();
    state.counters["resent_pct"] = info.tx_packets ? 100.0 * info.tx_resent / info.tx_packets : 0;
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
BENCHMARK(SenderIdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
