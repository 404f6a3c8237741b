#pragma once
// The "loop" port an input's open connects for a moment, so that our output to the same
// client is read in the cycle it was written (primeLoop), and its taking down.

#include <jack/jack.h>

#include "platform/midikit/device/jack/jacksession.h"

namespace midikit::jack {

// A port of ours that leads to the input peer's client while an input's connection is made.
struct Loop {
    jack_port_t* port = nullptr;
};

// Worker. jackd runs the clients of a loop (the box to us to the box) in the order the loop had
// before its last connection was made, and the reader of that last ("feedback") connection
// reads it a cycle late. Were that our output's (the input connected first), the message handed
// over in the last cycle before a cut of the output would never reach the box. So an input's
// connection is made while a port of ours leads to the port our output goes to on the peer's
// client, for the moment: the input's closes the loop, and the output's, whenever made, is read
// in the cycle it was written. That port is the one an output of ours opening or open there
// goes to, or, with none yet, the client's only MIDI input, where any output of ours to that
// client would go. An output connected there already closes the loop as it is; and of a client
// with several inputs no other port is touched (every client sees a connection), so an output
// opened there after the input is read a cycle late.
Loop primeLoop(Session& s, jack_client_t* c, const JackPort& p);

// Worker: the loop's connection goes first. A port unregistered while the cycle's graph still
// connects it is an invalid source to the input it leads to, and jackd then drops everything
// that reached that input in the cycle, another program's messages among them; so the port goes
// only once a whole cycle has run without the connection (dropLoop).
void cutLoop(Session& s, jack_client_t* c, const Loop& loop);

void dropLoop(Session& s, jack_client_t* c, Loop& loop, Clock::time_point deadline);

} // namespace midikit::jack
