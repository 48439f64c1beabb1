// tarnwick-gateway: the lab gateway (session side). Runs until SIGINT or SIGTERM, then closes
// its sessions (the clients see the gateway close them) and stops.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>

#include "testbed/gateway/gateway.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(gateway_usage(), stdout);
            return 0;
        }
    }
    GatewayOptions options;
    std::string error;
    if (!gateway_parse_args(argc, argv, &options, &error)) {
        fprintf(stderr, "tarnwick-gateway: %s\n%s", error.c_str(), gateway_usage());
        return 2;
    }
    // Signals are taken by sigwait below; every thread started from here on blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    EchoHandler echo;
    Gateway gateway(options, &echo);
    if (!gateway.start(&error)) {
        fprintf(stderr, "tarnwick-gateway: %s\n", error.c_str());
        return 1;
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    gateway.stop();
    GatewayStats s = gateway.stats();
    fprintf(stderr,
            "tarnwick-gateway stopped: %d sessions (%d up, %d refused), %d messages, %d frames\n",
            s.sessions, s.up, s.refused, s.messages, s.frames);
    return 0;
}
