#pragma once
// SIGTERM, SIGINT and SIGHUP (logout, kill, Ctrl+C in a terminal) end the program the way its
// own Quit does, on the main thread: the handler only writes a byte to a socket pair, and the
// event loop reads it and runs the quit. A second signal before the program is gone ends it at
// once, with status 128 + the signal's number: what is stuck may be the event loop itself.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

// One per process: the signals have one handler each.
class QuitSignals {
public:
    // Takes the three signals over. A signal that comes before onQuit() is given waits for it.
    QuitSignals();
    // Gives the signals their default actions back.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // quit runs once, from the event loop, for the first signal.
    void onQuit(std::function<void()> quit);

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> quit_;
};

} // namespace platform
