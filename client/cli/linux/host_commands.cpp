// The commands that drive the tunnel service in tarnwickd, and the one that moves the settings
// of versions that ran the window as root.
#include "client/cli/commands.h"
#include "client/cli/linux/commands_linux.h"

namespace {

const CliCommand linux_commands[] = {
    {"up", up_command, up_usage,
     "connect through tarnwickd, with the window's stored settings unless told otherwise"},
    {"down", down_command, down_usage, "disconnect the tunnel tarnwickd holds"},
    {"status", status_command, status_usage, "show tarnwickd's connection state (--watch: every change)"},
    {"import-settings", import_settings_command, import_settings_usage,
     "copy the settings an earlier version kept for root into yours (run with sudo)"},
};

}  // namespace

const CliCommand* host_commands(int* count) {
    *count = static_cast<int>(sizeof linux_commands / sizeof linux_commands[0]);
    return linux_commands;
}
