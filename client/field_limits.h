// What each text field may hold, and the message that refuses what it may not. The serial,
// account and password go to the gateway in its code page (tunnel_api.h converts them) inside
// fixed fields, and the saved gateways are kept as "serial|account|password|name" lines, so:
//
// - widths are bytes of the gateway's code page, counted by the converter that makes the wire
//   texts (gbk_length): a Chinese character takes two bytes;
// - serial, account and password are as wide as the login carries them, in the window, in the
//   saved list and on the command line alike: nothing that was accepted is cut on its way;
// - the serial is a '|'-separated piece of the rendezvous messages, so its bytes in the code
//   page never hold '|' (nor does the text itself);
// - a saved entry's fields hold no line break, and its first three fields no '|' (the name is
//   the rest of its line and may).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class TextField { Name, Serial, Account, Password };

inline constexpr size_t kSerialBytes = 35;    // the service keeps serial[36]
inline constexpr size_t kAccountBytes = 31;   // the login's 32-byte account field
inline constexpr size_t kPasswordBytes = 31;  // the login's 32-byte password field
inline constexpr size_t kNameBytes = 99;      // display name of a saved gateway

// Width of a field in bytes of the gateway's code page.
size_t field_width(TextField field);

enum class FieldProblem {
    None,
    Empty,
    TooLong,
    Separator,   // holds '|'
    LineBreak,   // holds '\n' or '\r'
    Unsendable,  // a serial character whose code-page bytes hold '|' (some rare characters)
};

// A text for the login (the main window's fields, the command line): not empty, within its
// width, and a serial without '|'.
FieldProblem check_login_field(TextField field, std::string_view utf8);

// A text for a saved gateway entry: as for the login, and no line break in any field nor '|'
// in serial, account or password.
FieldProblem check_list_field(TextField field, std::string_view utf8);

// The message that refuses a text, `label` naming the field as its dialog does ("网关序列号",
// "帐号", "客户端密码", ...): "请输入<label>!" for an empty field. Empty for FieldProblem::None.
std::string field_refusal(std::string_view label, TextField field, FieldProblem problem);
