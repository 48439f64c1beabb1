/*
 * Gives the commands their shared console output and input checks. print_line writes every
 * timestamped line. print_state_change prints a line only when the state differs from the
 * StateWatch's last one, then records that state and its texts in the watch. console_poll waits
 * one poll period for a console request and prints details from the watch's texts when asked.
 * read_password_file and check_login_texts serve the up command's option parsing.
 */
#include "client/cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/details_text.h"
#include "client/field_limits.h"
#include "client/text_codec.h"
#include "platform/clock.h"
#include "platform/console.h"

void print_line(const std::string& text) {
    char stamp[32];
    std::tm local{};
    // The wall clock in microseconds is divided down to whole seconds, so the stamp has no
    // fraction.
    os_local_time(os_wall_clock_us() / 1000000, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::printf("%s %s\n", stamp, text.c_str());
    // Flushed at once so that each line shows up promptly even when stdout is a pipe or a file.
    std::fflush(stdout);
}

bool read_password_file(const char* path, std::string* out, std::string* error) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        *error = std::string("cannot read the password file ") + path + ": " + std::strerror(errno);
        return false;
    }
    char line[256] = {};
    // fgets takes at most 255 bytes, so a longer first line is cut there. An empty file gives an
    // empty password and still returns true.
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) line[0] = '\0';
    // "secret\r\n" becomes "secret". A line with no line end is kept whole.
    line[std::strcspn(line, "\r\n")] = '\0';  // the first line, without its line end
    *out = line;
    return true;
}

std::string connected_details(const TunnelInfo& info) {
    // The fields are fixed 16-byte arrays that may lack a terminator. strnlen stops at 16 in that
    // case.
    auto field = [](const char(&text)[16]) { return std::string(text, strnlen(text, sizeof text)); };
    return "tunnel address " + field(info.local_ip) + "/" + field(info.local_mask) +
           ", gateway LAN " + field(info.gateway_lan_ip) + " mask " + field(info.gateway_lan_mask) +
           ", MTU " + std::to_string(info.mtu);
}

void print_details(TunnelApi& tunnel, const StatusTexts& shown) {
    TunnelDetails details{};
    // When the texts are not connected, or Details fails, it shows the not-connected text built
    // from the status line instead.
    std::string text = shown.connected && tunnel.Details(&details) == 0 ? details_text(details)
                                                                         : details_text_not_connected(shown.status);
    print_line("连接详情:");
    size_t start = 0;
    // The <= prints the piece after the last newline, too. "a\nb" prints "  a" and "  b", while
    // "a\n" prints "  a" and an empty indented line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::printf("  %s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
    std::fflush(stdout);
}

bool print_state_change(TunnelApi& tunnel, StateWatch& watch, int state) {
    // A repeated state prints nothing and leaves the watch as it was.
    if (state == watch.last_shown) return false;
    TunnelInfo info{};
    bool have_info = state > 0 && tunnel.Info(&info) == 0;
    StatusTexts texts = status_texts(state, watch.last_shown, have_info ? &info : nullptr);
    std::string line = texts.status;
    if (state == TUNNEL_NO_TARGET || state == TUNNEL_NOT_STARTED) {
        // Only a client of tarnwickd sees these: someone else disconnected, or nobody holds the
        // service. The window's idle text says it better than a failure code.
        line = std::string("未连接  (state ") + std::to_string(state) +
               (state == TUNNEL_NO_TARGET ? ": no connection is set up)" : ": the tunnel service is not running)");
    } else if (texts.connected) {
        line += "  (" + connected_details(info) + ")";
    } else if (state != 0) {
        // The window shows only the text; a log also wants the code, and the code's own text
        // where the status line says just that the connection was lost.
        line += "  (state " + std::to_string(state);
        if (texts.status != state_text(state)) line += ": " + state_text(state);
        line += ")";
    }
    print_line(line);
    // Both fields move together, so a later console_poll details request shows the texts of the
    // state just printed.
    watch.last_shown = state;
    watch.shown = texts;
    return true;
}

// Returns false only for a stop request, with *stop_name set by console_wait. A details request
// prints the details and returns true. A plain timeout returns true.
bool console_poll(TunnelApi& tunnel, const StateWatch& watch, const char** stop_name) {
    constexpr int kPollMs = 200;  // the window's poll period
    ConsoleRequest request = console_wait(kPollMs, stop_name);
    if (request == ConsoleRequest::details) print_details(tunnel, watch.shown);
    return request != ConsoleRequest::stop;
}

bool check_login_texts(const std::string& serial, const std::string& account, const std::string& password,
                       std::string* error) {
    // The window's limits: what the login carries, never cut on its way.
    const struct {
        const char* what;
        TextField field;
        const std::string* text;
    } fields[] = {{"--serial", TextField::Serial, &serial},
                  {"--account", TextField::Account, &account},
                  {"the password", TextField::Password, &password}};
    // The fields are checked in order serial, account, password, and only the first problem found
    // is reported.
    for (const auto& f : fields) {
        FieldProblem problem = check_login_field(f.field, *f.text);
        if (problem == FieldProblem::Empty) {
            *error = std::string(f.what) + " is empty";
            return false;
        }
        if (problem == FieldProblem::TooLong) {
            *error = std::string(f.what) + ": at most " + std::to_string(field_width(f.field)) +
                     " bytes in the gateway's code page (a Chinese character takes 2); this one takes " +
                     std::to_string(gbk_length(*f.text));
            return false;
        }
        if (problem == FieldProblem::Separator || problem == FieldProblem::Unsendable) {
            *error = std::string(f.what) + ": must not contain '|', nor a character that takes a '|' " +
                     "byte in the gateway's code page";
            return false;
        }
    }
    return true;
}
