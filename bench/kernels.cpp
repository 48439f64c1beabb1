// The two kernels every tunnel frame passes on each side: the payload cipher and crc16.
// Each is measured against a plain reference in the same run, and the summary prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "p2p/cipher_kernel.h"
#include "p2p/crc16.h"
#include "p2p/wire.h"

namespace {

constexpr int CIPHER_BYTES = 1480;  // largest payload of a datagram
constexpr int CRC_BYTES = 1492;     // a data frame's payload

const uint8_t KEY[16] = {0x56, 0x01, 0x20, 0x10, 0x5F, 0x5E, 0x10, 0x00,
                         0x00, 0x01, 0xE2, 0x40, 0x00, 0x00, 0x30, 0x39};

std::vector<uint8_t> data_of(int size) {
    std::vector<uint8_t> d(static_cast<size_t>(size));
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
    return d;
}

void set_rate(benchmark::State& state, int size) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void encipher(benchmark::State& state) {
    auto d = data_of(CIPHER_BYTES);
    for (auto _ : state) {
        benchmark::DoNotOptimize(payload_encipher(d.data(), CIPHER_BYTES, KEY));
        benchmark::ClobberMemory();
    }
    set_rate(state, CIPHER_BYTES);
}

void decipher(benchmark::State& state) {
    auto d = data_of(CIPHER_BYTES);
    for (auto _ : state) {
        payload_decipher(d.data(), CIPHER_BYTES, KEY);
        benchmark::ClobberMemory();
    }
    set_rate(state, CIPHER_BYTES);
}

// The portable path, as taken on a processor without AVX2.
void encipher_portable(benchmark::State& state) {
    auto d = data_of(CIPHER_BYTES);
    const cipher::Key key = cipher::load_key(KEY);
    for (auto _ : state) {
        cipher::encipher_blocks_portable(d.data(), CIPHER_BYTES / 8, key);
        benchmark::ClobberMemory();
    }
    set_rate(state, CIPHER_BYTES);
}

// Reference: the cipher one 8-byte block at a time, exactly as the algorithm is written.
void encipher_reference(benchmark::State& state) {
    auto d = data_of(CIPHER_BYTES);
    for (auto _ : state) {
        for (int off = 0; off < CIPHER_BYTES; off += 8) block_encipher(d.data() + off, KEY);
        benchmark::ClobberMemory();
    }
    set_rate(state, CIPHER_BYTES);
}

void decipher_reference(benchmark::State& state) {
    auto d = data_of(CIPHER_BYTES);
    for (auto _ : state) {
        for (int off = 0; off < CIPHER_BYTES; off += 8) block_decipher(d.data() + off, KEY);
        benchmark::ClobberMemory();
    }
    set_rate(state, CIPHER_BYTES);
}

void crc(benchmark::State& state) {
    auto d = data_of(CRC_BYTES);
    for (auto _ : state) benchmark::DoNotOptimize(crc16(d.data(), d.size()));
    set_rate(state, CRC_BYTES);
}

// Reference: the 256-entry table, one byte at a time.
void crc_reference(benchmark::State& state) {
    auto d = data_of(CRC_BYTES);
    for (auto _ : state) benchmark::DoNotOptimize(crc16_bytewise(d.data(), d.size()));
    set_rate(state, CRC_BYTES);
}

void copy(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    auto src = data_of(size);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    set_rate(state, size);
}

// Console output as usual (bytes_per_second in binary units), plus each benchmark's rate kept
// for the summary, which prints MB/s (10^6 bytes per second) and the ratios.
class Summary : public benchmark::ConsoleReporter {
public:
    Summary() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions the median stands for the benchmark; otherwise the single run.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            if (median || !medians_.count(name)) rate_[name] = it->second.value / 1e6;
            if (median) medians_[name] = true;
        }
    }
    void print() const {
        auto get = [&](const char* name) {
            auto it = rate_.find(name);
            return it == rate_.end() ? 0.0 : it->second;
        };
        auto line = [&](const char* what, const char* kernel, const char* reference, const char* goal) {
            double k = get(kernel), r = get(reference);
            if (k <= 0 || r <= 0) return;
            std::printf("  %-22s %9.0f MB/s  reference %8.0f MB/s  ratio %5.1fx  %s\n", what, k, r,
                        k / r, goal);
        };
        std::printf("\nSummary (same run; %s cipher path)\n",
                    cipher::avx2_available() ? "AVX2" : "portable");
        line("payload_encipher 1480", "encipher", "encipher_reference", "(goal >= 5x)");
        line("payload_decipher 1480", "decipher", "decipher_reference", "(goal >= 5x)");
        line("portable encipher", "encipher_portable", "encipher_reference", "(fallback without AVX2)");
        line("crc16 1492", "crc16", "crc16_reference", "(goal >= 8x)");
        std::printf("  %-22s %9.0f MB/s\n", "memcpy 1480", get("memcpy/1480"));
        std::printf("  %-22s %9.0f MB/s\n", "memcpy 1492", get("memcpy/1492"));
    }

private:
    std::map<std::string, double> rate_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // The machine may be shared: five short repetitions each, and the summary takes the median.
    auto add = [](const char* name, void (*fn)(benchmark::State&)) {
        return benchmark::RegisterBenchmark(name, fn)->Repetitions(5)->MinTime(0.1)->ReportAggregatesOnly(true);
    };
    add("encipher", encipher);
    add("encipher_reference", encipher_reference);
    add("encipher_portable", encipher_portable);
    add("decipher", decipher);
    add("decipher_reference", decipher_reference);
    add("crc16", crc);
    add("crc16_reference", crc_reference);
    add("memcpy", copy)->Arg(CIPHER_BYTES)->Arg(CRC_BYTES);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print();
    benchmark::Shutdown();
    return 0;
}
