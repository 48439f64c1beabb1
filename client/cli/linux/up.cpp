// `tarnwick-cli up`: sets the target of the tunnel service in tarnwickd and waits until the
// connection is up. What is not given on the command line comes from the window's stored
// settings of this user, so `tarnwick-cli up` alone connects as the window would. The target is
// persistent: it stays after the command ends, until `tarnwick-cli down`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "client/cli/linux/commands_linux.h"
#include "client/cli/linux/service.h"
#include "client/cli/output.h"
#include "client/control_channel.h"
#include "client/linux/daemon_tunnel.h"
#include "client/linux/settings_store_posix.h"
#include "client/tarnwick_dlg.h"
#include "platform/console.h"
#include "platform/environment.h"

namespace {

// An unset default_route means neither --default-route nor --no-default-route was given, so parse
// fills it from the stored setting. timeout_s stays within 1 to 86400.
struct UpOptions {
    std::string socket = control_socket_path();
    std::string serial;
    std::string account;
    std::string password;
    std::optional<bool> default_route;
    int timeout_s = 60;
};

// A missing setting gives an empty string, which parse treats as not given. A value is cut at its
// first NUL: stored bytes "AB\0CD" give "AB".
std::string stored_text(SettingsStore& store, const char* name) {
    std::optional<std::string> bytes = store.Read(name, CTarnwickDlg::kReadLimit);
    return bytes ? bytes->substr(0, bytes->find('\0')) : std::string();
}

// Command-line values win over stored ones. For the password the order is --password-file, then a
// non-empty TARNWICK_PASSWORD, then the stored password, but only when the stored SAVE flag is on.
// Fails with *error set on any bad or missing input.
bool parse(int argc, char** argv, UpOptions* o, std::string* error) {
    const char* password_file = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (take_socket_option(argc, argv, &i, &o->socket, error)) {
            if (!error->empty()) return false;
            continue;
        }
        // The next argument is looked up for every option. Only the four options that take a value
        // reject its absence.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takes_value = arg == "--serial" || arg == "--account" || arg == "--password-file" || arg == "--timeout";
        if (takes_value && value == nullptr) {
            *error = arg + " needs a value";
            return false;
        }
        if (arg == "--serial") o->serial = argv[++i];
        else if (arg == "--account") o->account = argv[++i];
        else if (arg == "--password-file") password_file = argv[++i];
        else if (arg == "--default-route") o->default_route = true;
        else if (arg == "--no-default-route") o->default_route = false;
        else if (arg == "--timeout") {
            char* end = nullptr;
            // "90s" leaves end at 's' and is rejected. "0" and "90000" fail the range check. "" is
            // rejected by the first test.
            long s = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || s < 1 || s > 86400) {
                *error = "--timeout: seconds from 1 to 86400";
                return false;
            }
            o->timeout_s = static_cast<int>(s);
        } else if (arg == "--password") {
            *error = "--password is not accepted (other users can read command lines): use "
                     "--password-file FILE or TARNWICK_PASSWORD";
            return false;
        } else {
            *error = "unknown option " + arg;
            return false;
        }
    }
    // The window's stored settings fill in what was not given.
    FileSettingsStore store;
    // An explicit empty value such as --serial "" also falls back to the stored one.
    if (o->serial.empty()) o->serial = stored_text(store, "UUID");
    if (o->account.empty()) o->account = stored_text(store, "USER");
    if (password_file != nullptr) {
        // An empty or unreadable-first-line file gives an empty password, which the empty check
        // below reports as "no password".
        if (!read_password_file(password_file, &o->password, error)) return false;
    } else if (const char* env = os_getenv_trusted("TARNWICK_PASSWORD"); env != nullptr && *env != '\0') {
        o->password = env;
    } else if (CTarnwickDlg::StoredFlagOn(stored_text(store, "SAVE"))) {
        o->password = stored_text(store, "PASS");
    }
    // When both route flags are given, the later one wins. The stored DEFRT is read only when
    // neither is given.
    if (!o->default_route) o->default_route = CTarnwickDlg::StoredFlagOn(stored_text(store, "DEFRT"));
    // Only the first missing item is named, in the order serial, account, password.
    if (o->serial.empty() || o->account.empty() || o->password.empty()) {
        *error = std::string("no ") + (o->serial.empty() ? "gateway serial" : o->account.empty() ? "account" : "password") +
                 ": give it (--serial, --account, --password-file or TARNWICK_PASSWORD), or save it in the window";
        return false;
    }
    // Runs last, after the stored values have filled the gaps, so values from both sources meet
    // the same limits.
    return check_login_texts(o->serial, o->account, o->password, error);
}

void fail(const std::string& text) { std::fprintf(stderr, "tarnwick-cli up: %s\n", text.c_str()); }

}  // namespace

void up_usage() {
    std::fputs(
        "usage: tarnwick-cli up [options]\n"
        "  Connects through tarnwickd and waits until the connection is up. What is not given\n"
        "  comes from the window's stored settings of this user: the gateway serial, the\n"
        "  account, the password (when the window remembers it) and the default-route setting.\n"
        "  The connection stays after the command ends, until `tarnwick-cli down`.\n"
        "  --serial S            gateway serial\n"
        "  --account A           client account\n"
        "  --password-file FILE  read the password from the first line of FILE; without it the\n"
        "                        password comes from TARNWICK_PASSWORD, else the stored one\n"
        "  --default-route       send all traffic through the tunnel\n"
        "  --no-default-route    only the gateway's LAN through the tunnel\n"
        "  --timeout S           wait at most S seconds for the connection (default 60)\n",
        stderr);
    std::fputs(kSocketOptionUsage, stderr);
    std::fputs(
        "Prints a timestamped line at every change of the connection state. Exit status 0 once\n"
        "connected; 1 when not: refused, authentication failed (the target is dropped again), or\n"
        "the time ran out or Ctrl+C (tarnwickd keeps trying); 2 on bad arguments.\n",
        stderr);
}

// Runs in this order: Start, SetDefaultRoute, Connect, then a wait loop until connected, refused,
// timed out or stopped. After a successful Start, every return path calls Stop. Exit statuses are
// 0 connected, 1 not, 2 bad arguments.
int up_command(int argc, char** argv) {
    UpOptions options;
    std::string error;
    if (!parse(argc, argv, &options, &error)) {
        fail(error);
        up_usage();
        return 2;
    }
    console_stop_watch();
    auto channel = control_channel_create(options.socket);
    DaemonTunnel tunnel(*channel, /*persistent=*/true);
    int result = tunnel.Start("", 0);
    // -1 gets its own message. Any other nonzero result goes through service_problem_line.
    if (result == -1) {
        fail("tarnwickd cannot open a TAP adapter (its log says why: journalctl -u tarnwickd)");
        return 1;
    }
    if (result != 0) {
        fail(service_problem_line(result, options.socket));
        return 1;
    }
    // parse has always set default_route by now, so dereferencing it is fine.
    tunnel.SetDefaultRoute(*options.default_route ? 1 : 0);
    result = tunnel.Connect(options.serial.c_str(), options.account.c_str(), options.password.c_str());
    // Overwrites the password's characters in options as soon as Connect has returned, whatever
    // the result.
    options.password.assign(options.password.size(), '\0');
    if (result != 0) {
        ControlStatus status;
        // The owner is fetched so that a CONTROL_OTHER_USER result can name who holds the tunnel.
        // If Status fails, CONTROL_NO_OWNER makes the message say "another user".
        uint32_t owner = tunnel.Status(&status) == 0 ? status.owner_uid : CONTROL_NO_OWNER;
        if (result == -2) fail("a connection of this user is set up already (tarnwick-cli status; tarnwick-cli down ends it)");
        else if (result == CONTROL_BAD_FIELD) fail("tarnwickd does not take these login texts");
        else if (std::string line = service_problem_line(result, options.socket, owner); !line.empty()) fail(line);
        else fail("tarnwickd refused the connection (" + std::to_string(result) + ")");
        tunnel.Stop();
        return 1;
    }
    print_line(std::string(kStatusConnecting) + "  (gateway " + options.serial + ")");

    // steady_clock, so a change of the wall clock neither shortens nor lengthens the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_s);
    StateWatch watch;
    // Stays 1 on every way out of the loop except the connected one.
    int status = 1;
    for (;;) {
        const char* stop = nullptr;
        // Each pass waits up to the 200 ms poll period inside console_poll. A stop signal (Ctrl+C,
        // SIGTERM, SIGHUP) ends the wait, and stop names it for the line below.
        if (!console_poll(tunnel, watch, &stop)) {
            print_line(std::string(stop) + ": stopped waiting; tarnwickd keeps trying (tarnwick-cli down ends it)");
            break;
        }
        int state = tunnel.State();
        print_state_change(tunnel, watch, state);
        // A control problem in place of a state means tarnwickd itself failed the call, so waiting
        // longer would not help.
        if (control_problem(state)) {
            fail(service_problem_line(state, options.socket));
            break;
        }
        // watch.shown is what print_state_change last printed, so the loop ends on the same pass
        // that shows the connected line.
        if (watch.shown.connected) {
            status = 0;
            break;
        }
        // Per the usage text, a failed authentication drops the target again, unlike a timeout or
        // a stop.
        if (ends_connect_mode(state)) {
            // As the window does: retrying cannot help.
            tunnel.Disconnect();
            print_line("disconnected: the gateway refused the account or password");
            break;
        }
        // The deadline is checked only after a poll and a state check, so the wait can run past it
        // by about one poll period.
        if (std::chrono::steady_clock::now() >= deadline) {
            print_line("not connected after " + std::to_string(options.timeout_s) +
                       " s; tarnwickd keeps trying (tarnwick-cli status shows how it goes, tarnwick-cli down ends it)");
            break;
        }
    }
    // Reached after the connected, problem, refused, timeout and stop cases alike.
    tunnel.Stop();
    return status;
}
