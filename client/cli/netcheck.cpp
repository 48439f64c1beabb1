// `tarnwick-cli netcheck`: runs the engine alone against a rendezvous server until it is online
// (or the time-out passes) and reports what registration found: the server chosen, the public
// endpoint each server saw, the NAT type, the identity, and whether the engine is online.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/cli/commands.h"
#include "client/tunnel_api.h"
#include "p2p/engine.h"
#include "p2p/p2p.h"
#include "base/runtime.h"

namespace {

constexpr unsigned short DEFAULT_PORT = 8888;
constexpr double DEFAULT_TIMEOUT_S = 15.0;

const char* nat_meaning(int nat_type) {
    switch (nat_type) {
    case 0: return "not known yet (the NAT test has not run)";
    case 1: return "no NAT: the server saw one of this host's own addresses and ports";
    case 2: return "full cone: once mapped, anyone can reach this host's port";
    case 3: return "restricted cone: hosts this side has sent to can answer, from any port";
    case 4: return "port-restricted cone: only the exact address and port sent to can answer";
    case 5: return "symmetric: each destination gets its own port; direct links are hard";
    case -1: return "untested: the server list names fewer than two servers";
    case -2: return "untested: fewer than two servers answered the probes in time";
    case -3: return "untested: no second server with a usable delay to test against";
    case -4: return "the NAT test got no reply: unsolicited packets do not get through";
    default: return "unknown value";
    }
}

// Why the engine is not online, from how far registration got.
const char* stall_reason(const EngineReport& r) {
    if (r.online == -1) return "no UDP socket is open";
    if (r.online == -2) return "the server refused the registration";
    if (r.server_count == 0)
        return "no server list arrived (server down, wrong address or port, or UDP blocked)";
    bool answered = false;
    for (int i = 0; i < r.server_count; ++i) answered = answered || r.servers[i].reflexive_port != 0;
    if (!answered) return "no listed server answered a probe";
    if (r.nat_type == 0) return "the NAT test did not finish";
    return "no keepalive was accepted (refused, or the replies are lost)";
}

void print_report(const char* host, unsigned short port, const EngineReport& r) {
    printf("server:           %s:%u\n", host, port);
    printf("local port:       %u\n", r.local_port);
    printf("chosen server:    %s\n", r.server_addr_text[0] ? r.server_addr_text : "(none)");
    if (r.server_count == 0) printf("public endpoint:  (no server list)\n");
    for (int i = 0; i < r.server_count; ++i) {
        const EngineServerReport& s = r.servers[i];
        const char* label = i == 0 ? "public endpoint: " : "                 ";
        if (s.reflexive_port == 0)
            printf("%s %s: no answer\n", label, s.ipv4_text);
        else
            printf("%s %s saw %s:%u (delay %.1f ms)\n", label, s.ipv4_text, s.reflexive_text,
                   s.reflexive_port, s.delay_us / 1000.0);
    }
    printf("NAT type:         %d (%s)\n", r.nat_type, nat_meaning(r.nat_type));
    printf("identity:         %s\n", r.identity[0] ? r.identity : "(none yet)");
    if (r.online == 1)
        printf("online:           yes (keepalive every %d s)\n", r.keepalive_interval);
    else
        printf("online:           no: %s\n", stall_reason(r));
}

}  // namespace

void netcheck_usage() {
    fputs("usage: tarnwick-cli netcheck --server HOST[:PORT] [--timeout S]\n"
          "  Registers with the rendezvous server HOST (UDP port PORT, default 8888) and\n"
          "  reports the chosen server, the public endpoint each server saw, the NAT type,\n"
          "  the identity and whether the engine came online. --timeout: seconds to wait for\n"
          "  it (default 15, at most 3600). Exit status 0 when online, 1 when not, 2 on bad arguments.\n",
          stderr);
}

int netcheck_command(int argc, char** argv) {
    const char* server = nullptr;
    double timeout_s = DEFAULT_TIMEOUT_S;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            server = argv[++i];
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            char* end = nullptr;
            timeout_s = strtod(argv[++i], &end);
            if (*end != '\0' || !std::isfinite(timeout_s) || timeout_s <= 0 || timeout_s > 3600) {
                fprintf(stderr, "tarnwick-cli netcheck: bad --timeout \"%s\"\n", argv[i]);
                return 2;
            }
        } else {
            fprintf(stderr, "tarnwick-cli netcheck: unexpected argument \"%s\"\n", argv[i]);
            netcheck_usage();
            return 2;
        }
    }
    char host[102];
    unsigned short port = 0;
    if (server == nullptr || !parse_host_port(server, host, sizeof host, &port, DEFAULT_PORT)) {
        fprintf(stderr, "tarnwick-cli netcheck: --server HOST[:PORT] is required\n");
        netcheck_usage();
        return 2;
    }

    int r = p2p_init(host, port, nullptr, nullptr);
    if (r != 0) {
        fprintf(stderr, "tarnwick-cli netcheck: the engine did not start (%d: %s)\n", r,
                r == -2 ? "no UDP port could be bound" : "bad server");
        return 1;
    }
    TimeOfDay start{};
    time_of_day(&start);
    const uint32_t limit_us = static_cast<uint32_t>(timeout_s * 1e6);
    while (p2p_online() != 1 && elapsed_us(&start) < limit_us) wait_us(50000);

    EngineReport report;
    engine_report(engine_state(), &report);
    p2p_shutdown();
    print_report(host, port, report);
    return report.online == 1 ? 0 : 1;
}
