// tarnwick-cli: the headless client. `tarnwick-cli <command> [options]`.
#include <cstdio>
#include <cstring>

#include "client/cli/commands.h"
#include "platform/console.h"

namespace {

// Commands every host has. host_commands adds this host's own commands after them.
const CliCommand commands[] = {
    {"netcheck", netcheck_command, netcheck_usage,
     "register with a rendezvous server and report what it saw of this host's NAT"},
    {"connect", connect_command, connect_usage,
     "connect this host to a gateway's LAN and report the connection state until stopped"},
    {"default-route", default_route_command, default_route_usage,
     "show or set the stored default-route setting (all traffic through the tunnel)"},
};

// Every command: those of every host, then this host's own.
template <typename F>
void each_command(F f) {
    // The shared table comes first, so a host command with the same name as a shared one is never
    // chosen.
    for (const CliCommand& c : commands) f(c);
    int count = 0;
    const CliCommand* own = host_commands(&count);
    for (int i = 0; i < count; ++i) f(own[i]);
}

void usage() {
    fputs("usage: tarnwick-cli <command> [options]\n\ncommands:\n", stderr);
    each_command([](const CliCommand& c) { fprintf(stderr, "  %-15s %s\n", c.name, c.summary); });
    fputs("\n`tarnwick-cli <command> --help` describes a command.\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
    console_text_utf8();  // the status texts are Chinese
    // No command at all exits 2. An explicit --help or -h exits 0.
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        usage();
        return argc < 2 ? 2 : 0;
    }
    const CliCommand* chosen = nullptr;
    each_command([&](const CliCommand& c) {
        // The first match wins, and later matches are ignored.
        if (chosen == nullptr && strcmp(argv[1], c.name) == 0) chosen = &c;
    });
    if (chosen != nullptr) {
        // --help or -h anywhere after the command name shows its usage and runs nothing, even when
        // it stands as an option's value, as in "--socket --help".
        for (int i = 2; i < argc; ++i) {
            if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
                chosen->usage();
                return 0;
            }
        }
        // The command sees only the arguments after its name, so its argv[0] is its first option.
        return chosen->run(argc - 2, argv + 2);
    }
    fprintf(stderr, "tarnwick-cli: unknown command \"%s\"\n", argv[1]);
    usage();
    return 2;
}
