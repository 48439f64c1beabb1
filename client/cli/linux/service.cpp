/*
 * Connects the Linux commands to tarnwickd's control socket and turns its results into text.
 * take_socket_option pulls "--socket PATH" out of a command's argument loop. service_problem_line
 * maps a result code to one line of advice. user_text turns the owner's uid into a name for the
 * CONTROL_OTHER_USER message and for status output.
 */
#include "client/cli/linux/service.h"

#include <pwd.h>

#include <cstring>

#include "control/message.h"

// Returns true whenever argv[*i] is "--socket", even when the value is missing. In that case it
// sets *error, leaves *i and *path unchanged, and the caller must check *error.
bool take_socket_option(int argc, char** argv, int* i, std::string* path, std::string* error) {
    if (std::strcmp(argv[*i], "--socket") != 0) return false;
    if (*i + 1 >= argc) {
        *error = "--socket needs a value";
    } else {
        *path = argv[++*i];
    }
    return true;
}

std::string user_text(uint32_t uid) {
    // getpwuid_r writes the entry's strings into this buffer. If the buffer is too small or the
    // uid has no entry, the call fails or leaves found null, and the plain "uid N" form below is
    // returned.
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

std::string service_problem_line(int result, const std::string& socket_path, uint32_t owner_uid) {
    switch (result) {
    case TUNNEL_SERVICE_UNREACHABLE:
        return "tarnwickd does not answer on " + socket_path +
               ": is it running? (sudo systemctl start tarnwickd)";
    case TUNNEL_SERVICE_REFUSED:
        return "tarnwickd does not let this user in: join the group tarnwick (sudo adduser $USER tarnwick), "
               "then log in again";
    case TUNNEL_SERVICE_BUSY: return "tarnwickd serves as many clients as it takes; try again later";
    case TUNNEL_SERVICE_MISMATCH: return "tarnwickd does not understand this tarnwick-cli (another version?)";
    // The owner's name is looked up only when an owner is recorded. Otherwise the message names no
    // one.
    case CONTROL_OTHER_USER:
        return "the tunnel is set up by " +
               (owner_uid == CONTROL_NO_OWNER ? std::string("another user") : user_text(owner_uid)) +
               ": only that user or root can end it";
    // An empty result means the code is not one of the problems this function knows. Callers test
    // for empty before printing it.
    default: return {};
    }
}
