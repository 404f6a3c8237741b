#pragma once
// The simulated box as a JACK client with an input port "in" and an output port "out".
// The process callback only moves bytes through two lock-free rings; the box runs on the
// Qt main thread, polled by a 1 ms timer.

#include <jack/jack.h>

#include <QTimer>

#include <atomic>
#include <string>

#include "boxsim/box.h"
#include "platform/midikit/spscring.h"

namespace boxsim {

class JackBox {
public:
    explicit JackBox(Box& box);
    ~JackBox();
    // Opens the client (never starting a server); false with a reason.
    bool open(const std::string& clientName, std::string& error);
    // Full port names, e.g. "boxsim:in".
    std::string inPort() const;
    std::string outPort() const;
    // Connects a producing port to our input / our output to a consuming port.
    bool connectIn(const std::string& from);
    bool connectOut(const std::string& to);
    // Drains what arrived into the box (the timer calls it too).
    void pump();

private:
    static int process(jack_nframes_t nframes, void* arg);
    Box& box_;
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    midikit::SpscRing fromJack_{256 * 1024};
    midikit::SpscRing toJack_{256 * 1024};
    QTimer timer_;
};

} // namespace boxsim
