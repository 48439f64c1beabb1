// `tarnwick-cli connect`: the headless client. Starts the tunnel service on this host's TAP
// adapter, connects to one gateway and reports every change of the connection state with the
// window's own texts, one timestamped line each, until a stop request (SIGINT, SIGTERM or
// SIGHUP; Ctrl+C or the console closing on Windows: disconnect, restore the host, exit 0) or an
// authentication failure (exit 1: retrying cannot help, as the window also leaves connect mode
// then). SIGUSR1 prints the connection details as the window's details box shows them. The
// service's log (refused gateway settings, host configuration failures, crash journal
// refusals, datagrams the engine refused) goes to stderr; every step with -v.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "base/log.h"
#include "client/cli/commands.h"
#include "client/cli/output.h"
#include "client/details_text.h"
#include "client/field_limits.h"
#include "client/status_text.h"
#include "client/text_codec.h"
#include "client/tunnel_api.h"
#include "base/test_clock.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "tunnel/host/fake/lab_host.h"
#include "tunnel/host/system_host.h"
#include "tunnel/service.h"

namespace {

struct ConnectOptions {
    char host[256] = {};
    unsigned short port = kRendezvousPort;
    std::string serial;
    std::string account;
    std::string password;
    bool default_route = false;
    bool verbose = false;
    double time_scale = 1.0;  // lab only: the engine's and the service's clock run faster
    unsigned short lab_adapter = 0;  // lab only: the recording host with a UDP adapter here
};

bool parse_options(int argc, char** argv, ConnectOptions* o, std::string* error) {
    const char* password_file = nullptr;
    std::snprintf(o->host, sizeof o->host, "%s", rendezvous_host());
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (arg == "--server") {
            if (!value(&v)) return false;
            if (!parse_host_port(v, o->host, sizeof o->host, &o->port, kRendezvousPort)) {
                *error = std::string("--server: expected HOST[:PORT], got \"") + v + "\"";
                return false;
            }
        } else if (arg == "--serial") {
            if (!value(&v)) return false;
            o->serial = v;
        } else if (arg == "--account") {
            if (!value(&v)) return false;
            o->account = v;
        } else if (arg == "--password-file") {
            if (!value(&password_file)) return false;
        } else if (arg == "--default-route") {
            o->default_route = true;
        } else if (arg == "-v" || arg == "--verbose") {
            o->verbose = true;
        } else if (arg == "--time-scale") {
            if (!value(&v)) return false;
            char* end = nullptr;
            double f = std::strtod(v, &end);
            if (*v == '\0' || *end != '\0' || !(f >= 0.01 && f <= 1000)) {
                *error = "--time-scale: a factor from 0.01 to 1000";
                return false;
            }
            o->time_scale = f;
        } else if (arg == "--lab-adapter") {
            if (!value(&v)) return false;
            char* end = nullptr;
            long port = std::strtol(v, &end, 10);
            if (*v == '\0' || *end != '\0' || port < 1 || port > 65534) {
                *error = "--lab-adapter: a UDP port from 1 to 65534";
                return false;
            }
            o->lab_adapter = static_cast<unsigned short>(port);
        } else if (arg == "--password") {
            *error = "--password is not accepted (other users can read command lines): use "
                     "--password-file FILE or TARNWICK_PASSWORD";
            return false;
        } else {
            *error = "unknown option " + arg;
            return false;
        }
    }
    if (o->serial.empty()) {
        *error = "--serial is required";
        return false;
    }
    if (o->account.empty()) {
        *error = "--account is required";
        return false;
    }
    if (password_file != nullptr) {
        if (!read_password_file(password_file, &o->password, error)) return false;
    } else if (const char* env = os_getenv_trusted("TARNWICK_PASSWORD")) {
        o->password = env;
    }
    if (o->password.empty()) {
        *error = "no password: give --password-file FILE or set TARNWICK_PASSWORD";
        return false;
    }
    return check_login_texts(o->serial, o->account, o->password, error);
}

}  // namespace

void connect_usage() {
    std::fputs(
        "usage: tarnwick-cli connect --serial S --account A [options]\n"
        "  --server HOST[:PORT]  rendezvous server (default ",
        stderr);
    std::fprintf(stderr, "%s:%u", rendezvous_host(), kRendezvousPort);
    std::fputs(
        ")\n"
        "  --serial S            gateway serial\n"
        "  --account A           client account\n"
        "  --password-file FILE  read the password from the first line of FILE;\n"
        "                        without it the password comes from TARNWICK_PASSWORD\n"
        "  --default-route       send all traffic through the tunnel\n"
        "  -v, --verbose         log every step of the host configuration, not only\n"
        "                        errors and warnings\n"
        "  --time-scale F        lab only: run the clock F times faster than real time, so\n"
        "                        retry delays and time-outs pass quickly in tests\n"
        "  --lab-adapter PORT    lab only: instead of this host's adapter, addresses and routes,\n"
        "                        a recording host that prints every call and whose adapter\n"
        "                        exchanges frames as UDP datagrams on 127.0.0.1 (its own PORT,\n"
        "                        the peer's PORT+1)\n"
        "Prints a timestamped line at every change of the connection state, and the connection\n"
        "details (path, round trip, loss, frames and bytes each way, since when) on SIGUSR1.\n"
        "A stop request (SIGINT, SIGTERM, SIGHUP when the terminal went away, Ctrl+C)\n"
        "disconnects, restores the host's network and exits 0; an authentication failure\n"
        "exits 1.\n",
        stderr);
    std::fprintf(stderr, "Without --lab-adapter, %s.\n", host_system_requirements());
}

int connect_command(int argc, char** argv) {
    ConnectOptions options;
    std::string error;
    if (!parse_options(argc, argv, &options, &error)) {
        std::fprintf(stderr, "tarnwick-cli connect: %s\n", error.c_str());
        connect_usage();
        return 2;
    }

    // Stop and details requests are taken by the poll below; watched before any thread starts.
    console_stop_watch();

    // Installed before any thread that reads the clock starts, and never freed: a thread left
    // behind by a bounded join may still read it while the process ends.
    if (options.time_scale != 1.0) time_source_install(new ScaledClock(options.time_scale));
    // Events worth knowing afterwards (refused datagrams and gateway settings, host
    // configuration failures) go to stderr; -v adds every step of the host configuration.
    log_open(LogStyle::plain, options.verbose ? LogLevel::debug : LogLevel::notice);

    std::unique_ptr<HostInterface> host;
    if (options.lab_adapter != 0)
        host = std::make_unique<LabHost>(options.lab_adapter, stderr);
    else
        host = host_create_system();
    tunnel_use_host(host.get());
    TunnelApi& tunnel = tunnel_service();
    if (tunnel.Start(options.host, options.port) == -1) {
        if (options.lab_adapter != 0)
            std::fprintf(stderr, "tarnwick-cli connect: the lab adapter could not be opened\n");
        else
            std::fprintf(stderr, "tarnwick-cli connect: no TAP adapter could be opened (%s)\n",
                         host_system_requirements());
        tunnel_use_host(nullptr);
        console_stop_finished();
        return 1;
    }
    tunnel.SetDefaultRoute(options.default_route ? 1 : 0);
    int r = tunnel.Connect(options.serial.c_str(), options.account.c_str(),
                           options.password.c_str());
    options.password.assign(options.password.size(), '\0');
    if (r == -1 || r == -2) {
        std::fprintf(stderr, "tarnwick-cli connect: the tunnel service refused the target (%d)\n", r);
        tunnel.Stop();
        tunnel_use_host(nullptr);
        console_stop_finished();
        return 1;
    }
    print_line(kStatusConnecting);

    int status = 0;
    StateWatch watch;
    for (;;) {
        const char* stop = nullptr;
        if (!console_poll(tunnel, watch, &stop)) {
            print_line(std::string(stop) + ": disconnecting");
            break;
        }
        int state = tunnel.State();
        if (print_state_change(tunnel, watch, state) && ends_connect_mode(state)) {
            status = 1;
            break;
        }
    }
    tunnel.Disconnect();
    tunnel.Stop();
    tunnel_use_host(nullptr);
    if (status == 0) print_line("disconnected; host network restored");
    console_stop_finished();
    return status;
}
