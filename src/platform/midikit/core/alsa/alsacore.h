#pragma once
// The core back-end over the ALSA sequencer. A client is a sequencer client; its ports are
// sequencer ports; sources and destinations are the other clients' subscribable readable /
// writable ports (name = port name, model = client name, connections = the ports subscribed
// to it). An input port gets the data of every source subscribed to it; a poll thread decodes
// each event to bytes and posts it, as one packet, to the Qt main thread.
//
// Object references and unique IDs both encode the sequencer address: 0x01000000 | client << 8 |
// port.

#include <alsa/asoundlib.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/midikit/core/coreservice.h"
#include "platform/midikit/midistream.h"

namespace midikit::alsa {

// Whether a sequencer client can be opened right now.
bool sequencerAvailable();

uint32_t addressRef(int client, int port);
int refClient(uint32_t ref);
int refPort(uint32_t ref);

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

// Waits for input on fds (the last is the stop descriptor) and calls drain when the others
// have some; returns when the stop descriptor is readable or a descriptor fails, which would
// otherwise stay ready and make the wait spin.
void pollInput(std::vector<pollfd> fds, const std::function<void()>& drain);

// How long a send waits for room in a full queue before it fails with -EAGAIN.
inline constexpr int kSendWaitMs = 250;

class AlsaCore : public CoreService {
  public:
    std::shared_ptr<CoreSession> openClient(const std::string& name, int32_t& err) override;
};

} // namespace midikit::alsa
