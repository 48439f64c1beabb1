// What the tunnel commands of tarnwick-cli share: their printed lines (timestamped, with the
// window's own texts), the connection details block, and the checks of the login texts.
#pragma once

#include <string>

#include "client/status_text.h"
#include "client/tunnel_api.h"

// One line on stdout with the local time in front, flushed.
void print_line(const std::string& text);

// "tunnel address A/M, gateway LAN G mask M, MTU N".
std::string connected_details(const TunnelInfo& info);

// The details block as the window's details box shows it, one indented line each.
void print_details(TunnelApi& tunnel, const StatusTexts& shown);

// The state as the window last showed it, for a poll that prints every change.
struct StateWatch {
    int last_shown = 0;
    StatusTexts shown{kStatusConnecting, "", false};
};
// Prints a line when `state` is not the last one shown: the window's status text, the address
// details when connected, the code (and its own text where the status line shows only that the
// connection was lost) otherwise. True when a line was printed.
bool print_state_change(TunnelApi& tunnel, StateWatch& watch, int state);

// Waits one poll period of the window (200 ms) for a console request: prints the details when
// asked (SIGUSR1), and returns false on a stop request, its name in *stop_name.
bool console_poll(TunnelApi& tunnel, const StateWatch& watch, const char** stop_name);

// The password from the first line of `path` (without its line end).
bool read_password_file(const char* path, std::string* out, std::string* error);

// The window's limits on the login texts: false with `error` for the first that does not fit.
bool check_login_texts(const std::string& serial, const std::string& account, const std::string& password,
                       std::string* error);
