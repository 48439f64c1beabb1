// `tarnwick-cli down`: disconnects the tunnel that tarnwickd holds and restores the host's
// network. Its user or root may; anyone else is told whose it is.
#include <cstdio>
#include <string>

#include "client/cli/linux/commands_linux.h"
#include "client/cli/linux/service.h"
#include "client/control_channel.h"
#include "client/linux/daemon_tunnel.h"

void down_usage() {
    std::fputs(
        "usage: tarnwick-cli down [options]\n"
        "  Disconnects the tunnel that tarnwickd holds (set up by the window or by\n"
        "  `tarnwick-cli up`) and restores the host's network. Only the user who set it up, or\n"
        "  root, may. Exit status 0 when nothing is connected any more, 1 when refused.\n",
        stderr);
    // The text for the shared socket option follows the command's own usage.
    std::fputs(kSocketOptionUsage, stderr);
}

// The socket path starts as control_socket_path() and the option may replace it. A false return
// from take_socket_option marks an argument it does not take, and an error it sets also stops with
// status 2.
int down_command(int argc, char** argv) {
    std::string socket = control_socket_path();
    std::string error;
    for (int i = 0; i < argc; ++i) {
        if (!take_socket_option(argc, argv, &i, &socket, &error)) error = std::string("unknown option ") + argv[i];
        if (!error.empty()) {
            std::fprintf(stderr, "tarnwick-cli down: %s\n", error.c_str());
            down_usage();
            return 2;
        }
    }
    auto channel = control_channel_create(socket);
    DaemonTunnel tunnel(*channel);
    ControlStatus status;
    int result = tunnel.Status(&status);
    // With no owner there is nothing to disconnect, so the command exits 0 without asking the
    // service.
    if (result == 0 && status.owner_uid == CONTROL_NO_OWNER) {
        std::printf("not connected\n");
        return 0;
    }
    if (result == 0) result = tunnel.DisconnectChecked();
    // A failure of either Status or DisconnectChecked is turned into one line by
    // service_problem_line. It gets the socket and the owner uid so it can say whose tunnel it is.
    if (result != 0) {
        std::fprintf(stderr, "tarnwick-cli down: %s\n", service_problem_line(result, socket, status.owner_uid).c_str());
        return 1;
    }
    std::printf("disconnected; host network restored\n");
    return 0;
}
