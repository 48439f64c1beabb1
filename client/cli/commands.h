// Subcommands of tarnwick-cli. Each gets the arguments after its name and returns the exit
// status.
#pragma once

int netcheck_command(int argc, char** argv);
void netcheck_usage();
int connect_command(int argc, char** argv);
void connect_usage();
int default_route_command(int argc, char** argv);
void default_route_usage();
