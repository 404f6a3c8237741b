#pragma once
// Between sequencer events and MIDI bytes: what the input thread decodes and joins, what a send
// encodes.

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/midikit/core/coreservice.h"
#include "platform/midikit/midistream.h"

namespace midikit::alsa {

// The MIDI bytes an event stands for; empty for events that carry no MIDI (subscriptions,
// timers). A system-exclusive event gives its bytes as they are.
std::vector<uint8_t> decodeEvent(const snd_seq_event_t& ev);

// The events for the messages in bytes, in order (a system-exclusive message starting at F0
// runs to the end of bytes and points into them); false when bytes hold something that is not
// a whole message.
bool encodeMessages(std::span<const uint8_t> bytes, std::vector<snd_seq_event_t>& events);

// The messages of one source, from the bytes of its events in arrival order. A device's
// system-exclusive message reaches the sequencer in events of at most 256 bytes (only the first
// starts with F0, only the last ends with F7): the pieces are joined into one packet of at most
// kMaxSysex bytes. A longer message, one cut short by another status byte, and a piece whose
// start was lost are dropped and counted in lost, once each. Real-time bytes are packets of
// their own wherever they fall; every other message is one packet, as MidiStream reads it.
class SysexJoiner {
  public:
    void take(std::span<const uint8_t> bytes, Packets& out, std::atomic<int32_t>& lost);
    // The input queue overran: a message being joined has lost pieces.
    void overrun(std::atomic<int32_t>& lost);

  private:
    MidiStream stream_;
};

} // namespace midikit::alsa
