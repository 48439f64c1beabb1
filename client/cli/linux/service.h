// What tarnwick-cli's commands for tarnwickd share: the socket they talk to, and the plain
// messages for a call the daemon did not carry out.
#pragma once

#include <cstdint>
#include <string>

// Takes "--socket PATH" at argv[*i] (moving *i past it): true when it was that option. The path
// starts as control_socket_path().
bool take_socket_option(int argc, char** argv, int* i, std::string* path, std::string* error);

// The message for a result that is a ControlProblem (control/message.h) or CONTROL_OTHER_USER
// (of the user `owner_uid`, when known); empty for every other result.
std::string service_problem_line(int result, const std::string& socket_path,
                                 uint32_t owner_uid = 0xFFFFFFFFu);

// "alice (uid 1000)", or "uid 1000" when the user database does not know it.
std::string user_text(uint32_t uid);

// Usage lines shared by the commands.
inline constexpr char kSocketOptionUsage[] =
    "  --socket PATH         tarnwickd's control socket (default /run/tarnwick/control.sock;\n"
    "                        TARNWICK_CONTROL_SOCKET moves it)\n";
