// Subcommands of tarnwick-cli. Each gets the arguments after its name and returns the exit
// status.
#pragma once

int netcheck_command(int argc, char** argv);
void netcheck_usage();
int connect_command(int argc, char** argv);
void connect_usage();
int default_route_command(int argc, char** argv);
void default_route_usage();

struct CliCommand {
    const char* name;
    int (*run)(int argc, char** argv);
    void (*usage)();
    const char* summary;
};

// The commands of this host alone, *count of them: on Linux those that drive the tunnel service
// in tarnwickd (linux/), none on Windows, whose window runs the service itself.
const CliCommand* host_commands(int* count);
