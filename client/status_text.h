// What the client shows for a tunnel state code: the status line and the tray tip. The window
// and the headless client both take their texts from here, so they can never drift apart.
#pragma once

#include <string>

#include "tunnel/tunnel.h"

inline constexpr char kTipIdle[] = "QuenthalVPN客户端\n未连接\n";
inline constexpr char kStatusConnecting[] = "正在连接";  // right after a connect is accepted

// The fixed text of a failure code ("连接失败! ret:<code>" for codes without one of their own).
std::string state_text(int code);

struct StatusTexts {
    std::string status;  // the status line
    std::string tip;     // the tray tip, lines separated by "\n"
    bool connected;      // the connected texts were chosen (the window may hide itself)
};

// Texts for a change of the polled state to `state` from `last_shown`. `info` is the record
// that tunnel_info filled, or null when the state is not positive or tunnel_info failed.
// The order of the rules matters: connected, connecting again, connection lost (leaving state
// 1 shows the lost text once, whatever the new code), then the code's own text.
StatusTexts status_texts(int state, int last_shown, const TunnelInfo* info);

// The message box for a call that the tunnel service in tarnwickd did not carry out: it cannot be
// reached, refuses this user, is busy, does not understand this client
// (control/message.h: ControlProblem), the tunnel is another user's (CONTROL_OTHER_USER) or the
// daemon does not take a login text (CONTROL_BAD_FIELD).
// Empty for every other code.
std::string service_problem_message(int code);

// Authentication failures end the window's connect mode: retrying cannot succeed.
inline bool ends_connect_mode(int state) { return state == TUNNEL_AUTH_FAILED; }
