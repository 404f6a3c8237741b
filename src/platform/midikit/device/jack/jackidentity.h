#pragma once
// Whom a port of ours reaches: its peer followed by registration (Session::identityOf), its
// connections, and an output's other senders.

#include "platform/midikit/device/jack/jacksession.h"

namespace midikit::jack {

// Worker: the port's connections and its peer, looked at once a cycle has begun after the
// graph change the caller saw (the server switches graphs at a cycle's start). The peer is
// followed by its registration, not its name: a port renamed is the same port.
void check(Session& s, JackPort& p);

} // namespace midikit::jack
