// `tarnwick-cli status [--watch]`: the connection state of tarnwickd's tunnel as the window
// shows it, whose it is, and the connection details; with --watch, one line at every change
// until Ctrl+C (or SIGTERM, SIGHUP).
#include <cstdio>
#include <cstring>
#include <string>

#include "client/cli/linux/commands_linux.h"
#include "client/cli/linux/service.h"
#include "client/cli/output.h"
#include "client/control_channel.h"
#include "client/linux/daemon_tunnel.h"
#include "platform/console.h"

namespace {

// Builds the one-time state text. The two idle states get fixed texts without querying the daemon.
// The connecting state prints kStatusConnecting. Every other state uses status_texts, with the
// connection details added when connected.
std::string state_line(TunnelApi& tunnel, int state) {
    if (state == TUNNEL_NOT_STARTED) return "未连接  (the tunnel service is not running: nobody uses it)";
    if (state == TUNNEL_NO_TARGET) return "未连接  (no connection is set up)";
    TunnelInfo info{};
    // Info is asked for only for positive states. Its result is passed on only when the call
    // returns 0, so status_texts gets null otherwise.
    bool have_info = state > 0 && tunnel.Info(&info) == 0;
    // A single query has no earlier state to compare with, so 0 goes in as the previous state.
    StatusTexts texts = status_texts(state, 0, have_info ? &info : nullptr);
    if (texts.connected) return texts.status + "  (" + connected_details(info) + ")";
    if (state == TUNNEL_CONNECTING) return std::string(kStatusConnecting) + "  (state 0)";
    return texts.status + "  (state " + std::to_string(state) + ")";
}

int watch(DaemonTunnel& tunnel) {
    console_stop_watch();
    StateWatch watch;
    watch.last_shown = TUNNEL_NOT_STARTED - 1;  // the first state is always shown
    const char* stop = nullptr;
    // The do-while prints the current state once before the first poll and then after every poll.
    // console_poll prints details when asked and returns false on a stop signal. The exit status
    // is 0 whatever the state.
    do {
        print_state_change(tunnel, watch, tunnel.State());
    } while (console_poll(tunnel, watch, &stop));
    return 0;
}

}  // namespace

void status_usage() {
    std::fputs(
        "usage: tarnwick-cli status [--watch] [options]\n"
        "  Shows the state of the tunnel that tarnwickd holds, with the window's texts, who set\n"
        "  it up, and the connection details while connected.\n"
        "  --watch               print a timestamped line at every change of the state until\n"
        "                        Ctrl+C; SIGUSR1 prints the connection details\n",
        stderr);
    std::fputs(kSocketOptionUsage, stderr);
}

// Parses the arguments (exit 2 on a bad one) and asks tarnwickd for its status once. If tarnwickd
// cannot be asked, it prints the problem and exits 1. With --watch it hands over to watch;
// otherwise it prints the state, the owner lines when an owner is recorded, and the details when
// connected.
int status_command(int argc, char** argv) {
    std::string socket = control_socket_path();
    std::string error;
    bool watching = false;
    for (int i = 0; i < argc; ++i) {
        // A --socket without a value comes back true with error set, and falls through to the
        // shared error print below.
        if (take_socket_option(argc, argv, &i, &socket, &error)) {
            if (error.empty()) continue;
        } else if (std::strcmp(argv[i], "--watch") == 0) {
            watching = true;
            continue;
        } else {
            error = std::string("unknown option ") + argv[i];
        }
        std::fprintf(stderr, "tarnwick-cli status: %s\n", error.c_str());
        status_usage();
        return 2;
    }
    auto channel = control_channel_create(socket);
    DaemonTunnel tunnel(*channel);
    ControlStatus status;
    if (int problem = tunnel.Status(&status); problem != 0) {
        std::fprintf(stderr, "tarnwick-cli status: %s\n", service_problem_line(problem, socket).c_str());
        return 1;
    }
    if (watching) return watch(tunnel);
    std::printf("state: %s\n", state_line(tunnel, status.state).c_str());
    if (status.owner_uid != CONTROL_NO_OWNER) {
        std::printf("set up by: %s, %s\n", user_text(status.owner_uid).c_str(),
                    (status.flags & CONTROL_STATUS_PERSISTENT) ? "kept until `tarnwick-cli down`"
                                                                : "ends with the window that set it up");
        std::printf("default route: %s\n", (status.flags & CONTROL_STATUS_DEFAULT_ROUTE) ? "on" : "off");
    }
    TunnelDetails details{};
    // Details are fetched here only to check that they are available. print_details fetches them
    // again itself.
    if (status.state == TUNNEL_CONNECTED && tunnel.Details(&details) == 0) {
        // Marked connected, so print_details takes its connected branch instead of printing a
        // not-connected status text.
        StatusTexts shown{"", "", true};
        print_details(tunnel, shown);
    }
    return 0;
}
