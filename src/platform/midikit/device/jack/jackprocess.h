#pragma once
// The process callback's measure of the server's late wake-ups: the client's making starts
// from it, and the xrun callback compares against it.

#include <jack/jack.h>

#include <cstdint>

namespace midikit::jack {

// The delay of the server's last late wake-up, as bits (a float is compared as it was set).
uint32_t delayBits(jack_client_t* client);

} // namespace midikit::jack
