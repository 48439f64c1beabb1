#include "platform/console.h"

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void console_text_utf8() {}

void console_stop_watch() {
    // Every thread started from here on inherits the blocked mask, so none of them is
    // interrupted by the signal; sigtimedwait takes it.
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* console_stop_wait(int timeout_ms) {
    sigset_t set = stop_signals();
    timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    int sig = sigtimedwait(&set, nullptr, &limit);
    if (sig == SIGINT) return "SIGINT";
    if (sig == SIGTERM) return "SIGTERM";
    return nullptr;
}

void console_stop_finished() {}
