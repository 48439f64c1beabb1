// tarnwick-impair: a UDP relay between two peers that drops, duplicates, reorders and delays.
//
//   tarnwick-impair --port-a 7000 --port-b 7001 [--bind 127.0.0.1]
//                   [--peer-a HOST:PORT] [--peer-b HOST:PORT]
//                   [--loss 0.1] [--duplicate 0.05] [--reorder 0.05]
//                   [--delay-ms 50] [--jitter-ms 5] [--seed 1]
//
// Peer A sends to port A, peer B to port B; each side's peer is learned from the last sender
// unless given. Runs until SIGINT or SIGTERM, then prints what it did.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/net.h"
#include "testbed/impair/impair.h"

namespace {

// Written by the signal handler and polled by impair_run between rounds.
std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested.store(true); }

void usage() {
    std::fprintf(stderr,
                 "usage: tarnwick-impair --port-a PORT --port-b PORT [--bind ADDR]\n"
                 "       [--peer-a HOST:PORT] [--peer-b HOST:PORT] [--loss P] [--duplicate P]\n"
                 "       [--reorder P] [--delay-ms MS] [--jitter-ms MS] [--seed N]\n");
}

// Splits at the last colon, needs a decimal port in 1..65535 with nothing after it, and resolves
// the host part as IPv4; "host:0" and a text without a colon are both refused.
bool parse_endpoint(const char* text, sockaddr_in* out) {
    std::string s(text);
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    long port = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (!end || *end || port <= 0 || port > 65535) return false;
    return addr_resolve_ipv4(s.substr(0, colon).c_str(), static_cast<uint16_t>(port), out) == 1;
}

// Accepts only a number that fills the whole text and lies in [0, 1]; "0.1x" fails because end
// stops before the terminator.
bool parse_probability(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (!end || *end || v < 0 || v > 1) return false;
    *out = v;
    return true;
}

// A decimal number filling the whole text and no greater than max.
bool parse_number(const char* text, unsigned long long max, unsigned long long* out) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (!end || *end || v > max) return false;
    *out = v;
    return true;
}

// Milliseconds up to 60000, stored as microseconds: 60000 becomes 60,000,000, which fits in
// uint32_t.
bool parse_ms(const char* text, uint32_t* out_us) {
    unsigned long long ms = 0;
    if (!parse_number(text, 60'000, &ms)) return false;
    *out_us = static_cast<uint32_t>(ms * 1000);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ImpairConfig config;
    const char* bind_text = nullptr;
    unsigned long long port_a = 0, port_b = 0;
    sockaddr_in peers[2]{};
    bool peer_given[2] = {false, false};
    bool ok = true;
    // Every option takes a value, so arguments are read in pairs; an option at the end without a
    // value is an error.
    for (int i = 1; i < argc && ok; ++i) {
        const char* arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!next) {
            ok = false;
            break;
        }
        // Steps over the value so the next round reads the following option.
        ++i;
        if (!strcmp(arg, "--port-a"))
            ok = parse_number(next, 65535, &port_a);
        else if (!strcmp(arg, "--port-b"))
            ok = parse_number(next, 65535, &port_b);
        else if (!strcmp(arg, "--bind"))
            bind_text = next;
        else if (!strcmp(arg, "--peer-a"))
            ok = peer_given[0] = parse_endpoint(next, &peers[0]);
        else if (!strcmp(arg, "--peer-b"))
            ok = peer_given[1] = parse_endpoint(next, &peers[1]);
        else if (!strcmp(arg, "--loss"))
            ok = parse_probability(next, &config.loss);
        else if (!strcmp(arg, "--duplicate"))
            ok = parse_probability(next, &config.duplicate);
        else if (!strcmp(arg, "--reorder"))
            ok = parse_probability(next, &config.reorder);
        else if (!strcmp(arg, "--delay-ms"))
            ok = parse_ms(next, &config.delay_us);
        else if (!strcmp(arg, "--jitter-ms"))
            ok = parse_ms(next, &config.jitter_us);
        else if (!strcmp(arg, "--seed")) {
            unsigned long long seed = 0;
            // Any 64-bit value is allowed as a seed.
            ok = parse_number(next, ~0ull, &seed);
            config.seed = seed;
        }
        else
            ok = false;
    }
    // Exit code 2 for bad arguments, 1 when the ports cannot be opened.
    if (!ok) {
        usage();
        return 2;
    }

    // Ports were checked against 65535, so the casts keep them; 0 lets the system choose.
    ImpairRelay* relay = impair_open(config, bind_text, static_cast<uint16_t>(port_a),
                                     static_cast<uint16_t>(port_b));
    if (!relay) {
        std::fprintf(stderr, "tarnwick-impair: cannot open the relay ports\n");
        return 1;
    }
    // Given peers are fixed before any traffic is handled, so those sides never learn from
    // senders.
    for (int side = 0; side < 2; ++side)
        if (peer_given[side]) impair_set_peer(relay, side, peers[side]);

    // Handlers are installed only once the relay is open; a signal then ends impair_run after its
    // current round.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Prints the ports read back from the relay rather than the arguments, so ports the system
    // chose are shown.
    std::printf("tarnwick-impair: port-a %u port-b %u loss %.3f duplicate %.3f reorder %.3f "
                "delay %u us jitter %u us seed %llu\n",
                impair_port(relay, 0), impair_port(relay, 1), config.loss, config.duplicate,
                config.reorder, config.delay_us, config.jitter_us,
                static_cast<unsigned long long>(config.seed));
    // Flushed so a script reading stdout through a pipe sees the start line at once.
    std::fflush(stdout);

    impair_run(relay, stop_requested);

    // The counters are read after the run loop ends and before the relay is closed.
    ImpairStats s = impair_stats(relay);
    std::printf("tarnwick-impair: received %llu forwarded %llu dropped %llu duplicated %llu "
                "reordered %llu overflow %llu no-peer %llu\n",
                static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.forwarded),
                static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.duplicated),
                static_cast<unsigned long long>(s.reordered), static_cast<unsigned long long>(s.overflow),
                static_cast<unsigned long long>(s.no_peer));
    impair_close(relay);
    return 0;
}
