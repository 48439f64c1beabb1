// Waiting in tests of the Qt windows: the window's events keep running while the test waits.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

// Processes events until the condition holds; false when it never does within the bound.
inline bool WaitFor(const std::function<bool()>& condition, int limit_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}
