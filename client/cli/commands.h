// Subcommands of tarnwick-cli. Each gets the arguments after its name and returns the exit
// status.
#pragma once

int netcheck_command(int argc, char** argv);
void netcheck_usage();
int connect_command(int argc, char** argv);
void connect_usage();
int default_route_command(int argc, char** argv);
void default_route_usage();

// Splits "HOST[:PORT]" (port defaults to default_port). False on an empty host or a bad port.
bool parse_host_port(const char* text, char* host, int host_size, unsigned short* port,
                     unsigned short default_port);
