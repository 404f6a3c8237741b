#pragma once
// Waits for a condition while the Qt event loop runs (queued deliveries, timers); never a
// fixed sleep. False when the time ran out.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace testsupport {

template <typename Pred> bool waitFor(Pred pred, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

// Lets every already queued delivery run (for "nothing arrives" checks).
inline void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace testsupport
