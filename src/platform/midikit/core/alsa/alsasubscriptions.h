#pragma once
// What the kernel lists of a port's subscriptions.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <vector>

namespace midikit::alsa {

// A subscription's stamping (the kernel's SNDRV_SEQ_PORT_SUBS_* bits, which alsa-lib does not
// export): the queue whose time it writes into each event, and whether in real time.
inline constexpr unsigned kSubsTimestamp = 1u << 1;
inline constexpr unsigned kSubsTimeReal = 1u << 2;

// One subscription of a port, as the kernel lists it.
struct Subscription {
    uint32_t other = 0; // the port at its other end
    int queue = 0;
    unsigned flags = 0;
};

// The subscriptions of the port at root: those that write to it (writers), else those it writes
// to. One query of the kernel per subscription, none of which waits.
std::vector<Subscription> subscriptionsOf(snd_seq_t* seq, uint32_t root, bool writers);

} // namespace midikit::alsa
