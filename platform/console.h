// A console program's console: its texts, stop requests (Ctrl+C everywhere; SIGTERM and SIGHUP
// on Linux, where the terminal going away must not leave the host configured; on Windows
// Ctrl+Break and the console's close, log-off and shut-down events), and on Linux SIGUSR1 as a
// request to print the connection details.
#pragma once

// Makes the console show the UTF-8 texts the program prints (Windows: the console's output
// code page becomes UTF-8; Linux consoles already are). Output to files and pipes is UTF-8
// either way.
void console_text_utf8();

// Starts watching for requests. Call it before the program starts any thread: on Linux the
// signals are then blocked in every thread and taken only by console_wait, and SIGPIPE is
// ignored (a reader gone with the terminal makes a write fail instead of ending the program
// before it has restored the host).
void console_stop_watch();

enum class ConsoleRequest { none, stop, details };
// Waits up to timeout_ms for a request; once one came, its kind, and its name ("SIGINT",
// "SIGHUP", "Ctrl+C", ...) in *name when name is not null.
ConsoleRequest console_wait(int timeout_ms, const char** name);

// Says that the program has finished what it does before it ends (restoring the host). On
// Windows a close, log-off or shut-down event waits for this (the process ends as soon as its
// handler returns); nothing to do on Linux.
void console_stop_finished();
