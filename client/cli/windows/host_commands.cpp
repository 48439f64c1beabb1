// On Windows the window runs the tunnel service in its own process: no commands of a daemon.
#include "client/cli/commands.h"

const CliCommand* host_commands(int* count) {
    *count = 0;
    return nullptr;
}
