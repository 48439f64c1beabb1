// tarnwick-cli's commands on Linux (host_commands.cpp lists them), one file each.
#pragma once

int up_command(int argc, char** argv);
void up_usage();
int down_command(int argc, char** argv);
void down_usage();
int status_command(int argc, char** argv);
void status_usage();
int import_settings_command(int argc, char** argv);
void import_settings_usage();
