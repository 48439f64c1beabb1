// `tarnwick-cli netcheck`: runs the engine alone against a rendezvous server until it is online
// (or the time-out passes) and reports what registration found: the server chosen, the way the
// host sends to it, the public endpoint each server saw, the NAT type, the identity, and whether
// the engine is online. Meanwhile, and with --watch for as long as asked afterwards, it watches
// the host's network as the tunnel service does: a change of the way to the server, or a
// resume, is named in one line, the engine registers again, and the report follows anew.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <memory>

#include "client/cli/commands.h"
#include "client/tunnel_api.h"
#include "p2p/engine.h"
#include "p2p/p2p.h"
#include "base/runtime.h"
#include "tunnel/host/system_host.h"
#include "tunnel/peer.h"
#include "tunnel/roaming.h"
#include "tunnel/service_state.h"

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

void print_report(const char* host, unsigned short port, const EngineReport& r,
                  HostInterface& system) {
    printf("server:           %s:%u\n", host, port);
    printf("local port:       %u\n", r.local_port);
    printf("chosen server:    %s\n", r.server_addr_text[0] ? r.server_addr_text : "(none)");
    HostPath path{};
    if (r.server_addr_text[0] && system.route_lookup(r.server_addr_text, &path) == 0) {
        printf("way to it:        interface %u, next hop %s, source %s\n", path.if_index,
               strcmp(path.gateway, "0.0.0.0") == 0 ? "(on the link)" : path.gateway,
               path.source[0] ? path.source : "(any)");
    }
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

// The engine and the host's network as the tunnel service watches them, for one run.
struct Watch {
    std::unique_ptr<HostInterface> host = host_create_system();
    std::unique_ptr<TunnelServiceState> state = std::make_unique<TunnelServiceState>();
    int64_t last_boot_us = 0;
};

// One look at the host's network; a change the tunnel service would act on is named in one
// line and the engine registers again. True when it did.
bool watch_step(Watch& w) {
    TunnelServiceState& s = *w.state;
    const int32_t before = s.network_changes;
    bool resumed = roaming_resumed(&w.last_boot_us);
    roaming_step(s, *w.host, engine_peer(), resumed, time_monotonic_seconds());
    if (s.network_changes == before) return false;
    printf("network change: %s; %s\n", network_change_text(s.last_change),
           network_action_text(s.last_change_action));
    fflush(stdout);
    return true;
}

// Waits until the engine is online or `limit_us` has passed, watching meanwhile.
void wait_online(Watch& w, uint32_t limit_us) {
    TimeOfDay start{};
    time_of_day(&start);
    while (p2p_online() != 1 && elapsed_us(&start) < limit_us) {
        watch_step(w);
        wait_us(50000);
    }
}

void netcheck_usage() {
    fputs("usage: tarnwick-cli netcheck --server HOST[:PORT] [--timeout S] [--watch S]\n"
          "  Registers with the rendezvous server HOST (UDP port PORT, default 8888) and\n"
          "  reports the chosen server, the way to it, the public endpoint each server saw,\n"
          "  the NAT type, the identity and whether the engine came online. --timeout: seconds\n"
          "  to wait for it (default 15, at most 3600). --watch: seconds to go on watching the\n"
          "  host's network afterwards (at most 86400); a change of the way to the server or a\n"
          "  resume is named in one line, the engine registers again and the report follows.\n"
          "  Exit status 0 when online (at the end), 1 when not, 2 on bad arguments.\n",
          stderr);
}

int netcheck_command(int argc, char** argv) {
    const char* server = nullptr;
    double timeout_s = DEFAULT_TIMEOUT_S;
    double watch_s = 0;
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
        } else if (strcmp(argv[i], "--watch") == 0 && i + 1 < argc) {
            char* end = nullptr;
            watch_s = strtod(argv[++i], &end);
            if (*end != '\0' || !std::isfinite(watch_s) || watch_s <= 0 || watch_s > 86400) {
                fprintf(stderr, "tarnwick-cli netcheck: bad --watch \"%s\"\n", argv[i]);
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
    Watch watch;
    // Without a host that reports changes the check runs as before.
    watch.state->network_watched = watch.host->network_watch(1) == 0 ? 1 : 0;
    roaming_resumed(&watch.last_boot_us);
    const uint32_t limit_us = static_cast<uint32_t>(timeout_s * 1e6);
    wait_online(watch, limit_us);

    EngineReport report;
    engine_report(engine_state(), &report);
    print_report(host, port, report, *watch.host);
    fflush(stdout);
    const int64_t watch_until = time_monotonic_seconds() + static_cast<int64_t>(std::ceil(watch_s));
    while (watch_s > 0 && time_monotonic_seconds() < watch_until) {
        if (watch_step(watch)) {
            wait_online(watch, limit_us);
            engine_report(engine_state(), &report);
            print_report(host, port, report, *watch.host);
            fflush(stdout);
        }
        wait_us(50000);
    }
    p2p_shutdown();
    watch.host->network_watch(0);
    return report.online == 1 ? 0 : 1;
}
