// tarnwick-gateway: the lab gateway (session side). Runs until SIGINT or SIGTERM, then closes
// its sessions (the clients see the gateway close them) and stops.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_clock.h"
#include "testbed/gateway/gateway.h"
#include "testbed/gateway/tunnel_side.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(gateway_usage(), stdout);
            fputs(tunnel_side_usage(), stdout);
            return 0;
        }
    }
    GatewayOptions options;
    TunnelSideOptions tunnel_options;
    std::vector<char*> session_args;
    std::string error;
    if (!tunnel_side_parse_args(argc, argv, &tunnel_options, &session_args, &error) ||
        !gateway_parse_args(static_cast<int>(session_args.size()), session_args.data(), &options,
                            &error)) {
        fprintf(stderr, "tarnwick-gateway: %s\n%s", error.c_str(), gateway_usage());
        return 2;
    }
    // Signals are taken by sigwait below; every thread started from here on blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Installed before any thread that reads the clock starts, and never freed: a thread left
    // behind by a bounded join may still read it while the process ends.
    if (options.time_scale != 1.0) time_source_install(new ScaledClock(options.time_scale));
    // The engine's own lines (datagrams it refused, and why) go to stderr beside the gateway's.
    log_open(LogStyle::plain, LogLevel::info);

    EchoHandler echo;
    TunnelSide tunnel(tunnel_options, options.log);
    GatewayHandler* handler = &echo;
    if (!tunnel_options.accounts_file.empty()) {
        if (!tunnel.start(&error)) {
            fprintf(stderr, "tarnwick-gateway: %s\n", error.c_str());
            return 1;
        }
        handler = &tunnel;
    }
    Gateway gateway(options, handler);
    if (!gateway.start(&error)) {
        fprintf(stderr, "tarnwick-gateway: %s\n", error.c_str());
        return 1;
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    gateway.stop();
    tunnel.stop();
    GatewayStats s = gateway.stats();
    fprintf(stderr,
            "tarnwick-gateway stopped: %d sessions (%d up, %d refused), %d messages, %d frames\n",
            s.sessions, s.up, s.refused, s.messages, s.frames);
    return 0;
}
