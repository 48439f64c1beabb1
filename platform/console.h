// A console program's console: its texts, and stop requests (Ctrl+C everywhere, SIGTERM on
// Linux, and on Windows Ctrl+Break and the console's close, log-off and shut-down events).
#pragma once

// Makes the console show the UTF-8 texts the program prints (Windows: the console's output
// code page becomes UTF-8; Linux consoles already are). Output to files and pipes is UTF-8
// either way.
void console_text_utf8();

// Starts watching for stop requests. Call it before the program starts any thread: on Linux
// the signals are then blocked in every thread and taken only by console_stop_wait.
void console_stop_watch();

// Waits up to timeout_ms for a stop request; the request's name ("SIGINT", "SIGTERM", "Ctrl+C",
// ...) once one came, else null.
const char* console_stop_wait(int timeout_ms);

// Says that the program has finished what it does before it ends (restoring the host). On
// Windows a close, log-off or shut-down event waits for this (the process ends as soon as its
// handler returns); nothing to do on Linux.
void console_stop_finished();
