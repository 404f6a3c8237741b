#pragma once
// The JACK process callback's measure of the server's late wake-ups, which the notification
// thread's xrun callback and the client's making compare against.

#include <jack/jack.h>

#include <cstdint>

namespace midikit::jack {

// The delay of the server's last late wake-up, as bits (a float is compared as it was set).
uint32_t delayBits(jack_client_t* client);

} // namespace midikit::jack
