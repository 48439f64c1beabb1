// tarnwickd: the tunnel service as a system daemon. It owns the TAP adapter, the host's
// network configuration and the crash journal; the window and tarnwick-cli, run by root or by
// members of the group tarnwick, drive it over the control socket. At start it undoes what a
// run that died left on the host; SIGTERM (or SIGINT, SIGHUP) disconnects, restores the host
// and ends it. Under systemd (Type=notify) it reports readiness once it serves the socket, and
// writes its log lines with journal priorities.
#include <grp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "client/linux/settings_store_posix.h"
#include "client/tunnel_api.h"
#include "daemon/linux/server.h"
#include "daemon/requests.h"
#include "tunnel/host/linux/linux_host.h"
#include "tunnel/service.h"

namespace {

struct Options {
    ControlServerOptions server;
    std::string group = "tarnwick";
    char host[256] = {};
    unsigned short port = kRendezvousPort;
    LogStyle style = LogStyle::plain;
    bool verbose = false;
};

void usage() {
    std::fprintf(stderr,
                 "usage: tarnwickd [options]\n"
                 "  --socket PATH         control socket (default /run/tarnwick/control.sock)\n"
                 "  --group NAME          group whose members may use the daemon (default tarnwick;\n"
                 "                        a number is taken as a group id)\n"
                 "  --server HOST[:PORT]  rendezvous server (default %s:%u; TARNWICK_RENDEZVOUS_HOST\n"
                 "                        in the environment replaces the host)\n"
                 "  --log journal|plain   log line style on stderr (default: journal when stderr is\n"
                 "                        the journal, else plain)\n"
                 "  -v, --verbose         log every host configuration step\n"
                 "The crash journal lives in TARNWICK_STATE_DIR (default /var/lib/tarnwick); the\n"
                 "resolver file is TARNWICK_RESOLV_CONF (default /etc/resolv.conf).\n",
                 rendezvous_host(), kRendezvousPort);
}

// systemd hands the service the journal's stream as stderr and says so in JOURNAL_STREAM.
bool stderr_is_journal() {
    const char* stream = secure_getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st{};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool parse(int argc, char** argv, Options* o, std::string* error) {
    std::snprintf(o->host, sizeof o->host, "%s", rendezvous_host());
    o->style = stderr_is_journal() ? LogStyle::journal : LogStyle::plain;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto need = [&]() {
            if (value == nullptr) *error = arg + " needs a value";
            else ++i;
            return value != nullptr;
        };
        if (arg == "--socket") {
            if (!need()) return false;
            o->server.socket_path = value;
        } else if (arg == "--group") {
            if (!need()) return false;
            o->group = value;
        } else if (arg == "--server") {
            if (!need()) return false;
            if (!parse_host_port(value, o->host, sizeof o->host, &o->port, kRendezvousPort)) {
                *error = std::string("--server: expected HOST[:PORT], got \"") + value + "\"";
                return false;
            }
        } else if (arg == "--log") {
            if (!need()) return false;
            if (std::strcmp(value, "journal") == 0) o->style = LogStyle::journal;
            else if (std::strcmp(value, "plain") == 0) o->style = LogStyle::plain;
            else {
                *error = "--log: journal or plain";
                return false;
            }
        } else if (arg == "-v" || arg == "--verbose") {
            o->verbose = true;
        } else {
            *error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

// The group by name, or by number. Unknown: nobody but root may connect.
void resolve_group(Options* o) {
    o->server.group_name = o->group;
    char* end = nullptr;
    unsigned long number = std::strtoul(o->group.c_str(), &end, 10);
    if (!o->group.empty() && *end == '\0') {
        o->server.group = static_cast<gid_t>(number);
        return;
    }
    char buffer[16384];
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(o->group.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        o->server.group = found->gr_gid;
        return;
    }
    log_write(LogLevel::warning, "there is no group %s: only root may use the daemon", o->group.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        }
    }
    if (!parse(argc, argv, &options, &error)) {
        std::fprintf(stderr, "tarnwickd: %s\n", error.c_str());
        usage();
        return 2;
    }
    log_open(options.style, options.verbose ? LogLevel::debug : LogLevel::info);

    // Stop requests arrive as a descriptor the server watches; every thread started from here
    // on has them blocked.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int stop_fd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stop_fd < 0) {
        log_write(LogLevel::error, "signalfd: %s", std::strerror(errno));
        return 1;
    }
    options.server.stop_fd = stop_fd;
    resolve_group(&options);

    // A host left changed by a run that died (a crash, a power cut) is given back now, at boot,
    // before anyone connects.
    LinuxHost host;
    host.recover();
    tunnel_use_host(&host);
    // The window ran as root before there was a daemon, and kept its settings here; they are
    // the users' now, and nobody but root can read them where they are.
    struct stat legacy{};
    if (stat(legacy_settings_directory().c_str(), &legacy) == 0 && S_ISDIR(legacy.st_mode)) {
        log_write(LogLevel::notice,
                  "the window's settings of an earlier version are in %s: each user copies them with "
                  "`sudo tarnwick-cli import-settings`",
                  legacy_settings_directory().c_str());
    }

    auto daemon = std::make_unique<DaemonState>();
    daemon_init(*daemon, tunnel_service(), options.host, options.port);
    auto server = std::make_unique<ControlServer>();
    if (!control_server_open(*server, options.server, &error)) {
        log_write(LogLevel::error, "cannot serve the control socket: %s", error.c_str());
        tunnel_use_host(nullptr);
        return 1;
    }
    std::string who = options.server.group == static_cast<gid_t>(-1) ? "root alone" : "root and group " + options.group;
    log_write(LogLevel::info, "serving %s for %s (rendezvous server %s:%u)", options.server.socket_path.c_str(),
              who.c_str(), options.host, unsigned{options.port});
    sd_notifyf(0, "READY=1\nSTATUS=serving %s", options.server.socket_path.c_str());

    control_server_run(*server, *daemon);

    signalfd_siginfo info{};
    const char* name = "a stop request";
    if (read(stop_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        name = info.ssi_signo == SIGTERM ? "SIGTERM" : info.ssi_signo == SIGINT ? "SIGINT" : "SIGHUP";
    }
    log_write(LogLevel::info, "%s: disconnecting, restoring the host and stopping", name);
    sd_notify(0, "STOPPING=1");
    control_server_shutdown(*server);
    tunnel_use_host(nullptr);
    close(stop_fd);
    log_write(LogLevel::info, "stopped");
    return 0;
}
