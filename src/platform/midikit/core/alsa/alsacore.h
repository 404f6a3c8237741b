#pragma once
// The core back-end over the ALSA sequencer. A client is a sequencer client; its ports are
// sequencer ports; sources and destinations are the other clients' subscribable readable /
// writable ports (name = port name, model = client name, connections = the ports subscribed
// to it). An input port gets the data of every source subscribed to it, and nothing that other
// programs send straight to it; a second client of the session, which takes nothing but
// announcements, hears the System client. A poll thread decodes the events to packets and hands
// them, with what the System client announces about ports and subscriptions, to the Qt main
// thread in bounded batches (Handoff).
//
// A client number is given to the next program once its client quits, so an address alone
// never stands for an endpoint: endpoints are found by their client's and port's names when
// connected, a send goes only to a destination that still holds the names it was listed with
// (or, once the output port took it, only while that subscription lasts: the kernel ends a
// subscription with either of its ports).
//
// Object references and unique IDs both encode the sequencer address: 0x01000000 | client << 8 |
// port.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/midikit/core/coreservice.h"

namespace midikit::alsa {

// Whether a sequencer client can be opened right now.
bool sequencerAvailable();

uint32_t addressRef(int client, int port);
int refClient(uint32_t ref);
int refPort(uint32_t ref);
snd_seq_addr_t addrOf(uint32_t ref);
uint32_t refOf(const snd_seq_addr_t& a);

// How long a send waits for room in a full queue before it fails with -EAGAIN.
inline constexpr int kSendWaitMs = 250;

class AlsaCore : public CoreService {
  public:
    std::shared_ptr<CoreSession> openClient(const std::string& name, int32_t& err) override;
};

} // namespace midikit::alsa
