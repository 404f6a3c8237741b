#pragma once
// The simulated box as a JACK client with an input port "in" and an output port "out".
//
// The box answers inside its process callback, so a reply leaves in the cycle its request
// arrived in, as a box on the wire would answer within microseconds. That answering copy of
// the box's logic belongs to the process thread alone; the caller's Box, on the Qt main
// thread, is fed the same bytes through a ring (a 1 ms timer drains it) and keeps the record
// and the time code (a Qt timer). Its own answers to what it is fed are dropped, the process
// thread gave them already; what it sends on its own (time code, a test's box.send) is queued
// to the next cycle. The box's settings (answer, revision, gpin, the blocks) are copied to the
// answering side by open().

#include <jack/jack.h>

#include <QTimer>

#include <atomic>
#include <string>
#include <vector>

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
    // Hands what arrived to the caller's box for its record (the timer calls it too).
    void pump();
    // Whether the server told this client it went away.
    bool serverGone() const { return serverGone_.load(); }
    // The frame time of the cycle each message the box received over JACK was read in, in the
    // order of the box's record.
    std::vector<uint32_t> readIn;

  private:
    static int process(jack_nframes_t nframes, void* arg);
    static void shutdown(void* arg);
    // Process thread: one message into this cycle's output, or behind what waits already.
    void sendNow(const Bytes& msg);
    void flush(midikit::SpscRing& ring);

    Box& box_;
    Box answerer_; // the process thread's
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    void* cycleOut_ = nullptr; // this cycle's output buffer, while the process callback runs
    bool pumping_ = false;     // main thread: the box is being fed what it heard
    int loseBlock_ = -1;       // Box::loseBlock, for the process thread
    int blocksSeen_ = 0;       // process thread: firmware blocks that arrived
    std::atomic<bool> serverGone_{false};
    midikit::SpscRing fromJack_{256 * 1024}; // what the box heard, for its record
    midikit::SpscRing toJack_{256 * 1024};   // what the main thread sends
    midikit::SpscRing overflow_{64 *
                                1024}; // answers that did not fit a cycle (process thread only)
    QTimer timer_;
};

} // namespace boxsim
