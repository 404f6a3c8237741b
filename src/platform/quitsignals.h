#pragma once
// SIGTERM, SIGINT and SIGHUP (logout, kill, Ctrl+C in a terminal) end the program the way its
// own Quit does, on the main thread: the handler only writes a byte to a socket pair, and the
// event loop reads it and runs the quit. A second signal before the program is gone ends it at
// once, with status 128 + the signal's number: what is stuck may be the event loop itself.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

// Takes the three signals over, unless that was done already: from then on no signal meets
// its default action, and the first one waits for QuitSignals::onQuit. Uses nothing but the C
// library, so the program runs it as its very first code (src/app/main.cpp), before even the
// libraries' own start-up code.
void catchQuitSignals();

// One per process: the signals have one handler each.
class QuitSignals {
public:
    // Takes the three signals over (catchQuitSignals), keeping a signal that came since the
    // program caught them. Needs no application object.
    QuitSignals();
    // Gives the signals their default actions back.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // quit runs once, for the first signal, from whichever event loop runs then (a modal box's
    // included: quit decides when the program's own quit can run). Needs the application
    // object.
    void onQuit(std::function<void()> quit);

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> quit_;
};

// Ends the application with status: by default QCoreApplication::exit, queued when no event
// loop runs yet so that a quit asked for during start-up still ends the loop once it begins.
// The program's windows quit only through here; tests record it instead.
void requestQuit(int status);
// Installs handler in place of the default; an empty one puts the default back.
void setQuitHandler(std::function<void(int status)> handler);

} // namespace platform
