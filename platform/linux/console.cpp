/*
 * Takes Linux console requests as synchronous signals: the watched signals are blocked rather than
 * handled, and console_wait collects one with sigtimedwait, mapping SIGUSR1 to a details request
 * and the other three to stop.
 */
#include "platform/console.h"

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace {

sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

void console_text_utf8() {}

void console_stop_watch() {
    // Every thread started from here on inherits the blocked mask, so none of them is
    // interrupted by the signal; sigtimedwait takes it.
    sigset_t set = watched_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

ConsoleRequest console_wait(int timeout_ms, const char** name) {
    sigset_t set = watched_signals();
    // Example: 1500 ms becomes 1 s and 500,000,000 ns.
    timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    int sig = sigtimedwait(&set, nullptr, &limit);
    const char* what = nullptr;
    // A timeout or an interrupted wait makes sigtimedwait return -1, which falls to the default
    // case: none, with a null name.
    ConsoleRequest request = ConsoleRequest::stop;
    switch (sig) {
    case SIGINT: what = "SIGINT"; break;
    case SIGTERM: what = "SIGTERM"; break;
    case SIGHUP: what = "SIGHUP"; break;
    case SIGUSR1: what = "SIGUSR1"; request = ConsoleRequest::details; break;
    default: request = ConsoleRequest::none; break;
    }
    if (name) *name = what;
    return request;
}

void console_stop_finished() {}
