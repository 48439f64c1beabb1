#include "client/qt/end_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace {

// The handler may only write to a pipe; the notifier reads it on the main thread.
int g_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
    std::signal(signal_number, SIG_DFL);  // the next one is not waited for
    errno = saved;
}

}  // namespace

EndSignals::EndSignals(std::initializer_list<int> numbers, QObject* parent) : QObject(parent), signals_(numbers) {
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(g_pipe[0], &byte, 1) == 1) emit received(byte);
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    std::vector<int> taken;
    for (int s : signals_) {
        // A signal the program was started to ignore (nohup) stays ignored.
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        if (sigaction(s, &action, nullptr) == 0) taken.push_back(s);
    }
    signals_ = taken;
}

EndSignals::~EndSignals() {
    if (notifier_ == nullptr) return;
    for (int s : signals_) std::signal(s, SIG_DFL);
    delete notifier_;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}
