// The end of the log-on session reaches a Linux desktop program as a signal: SIGTERM at log-out
// or shut-down, SIGHUP when its terminal goes, SIGINT from Ctrl+C. Killed by it, the program
// would leave the gateway waiting and the tunnel's routes and DNS behind; so the first such
// signal is carried into the event loop as `received`, where the window ends as after Escape.
// A second signal ends the process at once (the default action), for a shut-down that hangs.
#pragma once

#include <QObject>
#include <initializer_list>
#include <vector>

class QSocketNotifier;

class EndSignals : public QObject {
    Q_OBJECT

public:
    // One object per process; it handles the signals `numbers` until it is destroyed.
    explicit EndSignals(std::initializer_list<int> numbers, QObject* parent = nullptr);
    ~EndSignals() override;
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

signals:
    void received(int signal_number);

private:
    std::vector<int> signals_;
    QSocketNotifier* notifier_ = nullptr;
};
