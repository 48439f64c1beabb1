// tarnwick-rendezvous: the lab rendezvous server. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>

#include "testbed/rendezvous/rendezvous.h"

// Parses the command line into RendezvousOptions, starts a RendezvousServer, waits in sigwait for
// SIGINT or SIGTERM, then stops the server and prints its counters to stderr. --help or -h
// anywhere prints the usage and exits 0 before any parsing; a parse error exits 2 with the usage,
// and a start failure exits 1.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            fputs(rendezvous_usage(), stdout);
            return 0;
        }
    }
    RendezvousOptions options;
    std::string error;
    if (!rendezvous_parse_args(argc, argv, &options, &error)) {
        fprintf(stderr, "tarnwick-rendezvous: %s\n%s", error.c_str(), rendezvous_usage());
        return 2;
    }
    // Signals are taken by sigwait below, not by the serving thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // The block must come before the server is built and started: a thread created later inherits
    // this mask, so the signal stays pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    RendezvousServer server(options);
    if (!server.start(&error)) {
        fprintf(stderr, "tarnwick-rendezvous: %s\n", error.c_str());
        return 1;
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    RendezvousStats s = server.stats();
    fprintf(stderr,
            "rendezvous stopped: %d list requests, %d probes, %d NAT tests, %d registers, "
            "%d keepalives (%d bad), %d session requests, %d relayed\n",
            s.list_requests, s.probes, s.nat_requests, s.registers, s.keepalives_ok + s.keepalives_bad,
            s.keepalives_bad, s.session_requests, s.relays);
    return 0;
}
