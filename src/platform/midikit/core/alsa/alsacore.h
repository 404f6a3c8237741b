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
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/midikit/core/coreservice.h"

namespace midikit::alsa {

// Whether a sequencer client can be opened right now.
bool sequencerAvailable();

uint32_t addressRef(int client, int port);
int refClient(uint32_t ref);
int refPort(uint32_t ref);

// Waits for input on fds (the last is the stop descriptor) and calls drain when the others
// have some, or at once again when drain returned a positive number (it stopped with input
// still waiting). Returns 0 once the stop descriptor is readable; a negative error number when
// a descriptor fails (it would otherwise stay ready and make the wait spin), when the wait
// itself fails, or when drain returns one.
int pollInput(std::vector<pollfd> fds, const std::function<int()>& drain);

// What may wait for the main thread at once; how many packets the main thread takes in one
// turn of its event loop, and for how long at most (on a slow machine 32 log rows take long
// enough to hold a click back noticeably); and how many events one drain reads before the input
// thread looks at its stop descriptor again.
inline constexpr std::size_t kPacketsInFlight = 512;
inline constexpr std::size_t kBytesInFlight = 1024 * 1024;
inline constexpr std::size_t kPacketsPerRound = 32;
inline constexpr std::chrono::microseconds kRoundTime{2000};
inline constexpr int kEventsPerDrain = 256;

// What the input thread hands to the main thread, in arrival order: received packets, the
// service's notices, and the request to look at the connections again after an overrun (whose
// announcements went with the rest of the queue). At most kPacketsInFlight packets of at most
// kBytesInFlight bytes wait at once: a packet that finds no room is dropped and counted by its
// kind, so a flood neither grows the queue nor keeps the main thread from the user for long.
// Notices always find room. One thread puts, the main thread takes.
class Handoff {
  public:
    struct Item {
        enum Kind { Data, Notice, Recheck } kind = Data;
        int port = -1;       // Data: the input port the packets arrived at
        uint32_t source = 0; // Data: where they came from
        Packets packets;
        CoreNotice notice{};
        uint64_t identity = 0; // Notice of an endpoint gone: which of its ports went (0: unknown)
        // Notice of a connection gone: another program's second connection from the source made
        // ours useless, whether or not ours still stands.
        bool doubled = false;
    };
    // Appends what one drain read; true when the main thread must be woken (no wake pending).
    bool put(std::vector<Item> items, CoreLosses& losses);
    // Main thread: takes the wake; the number of items waiting now, the most one round handles
    // (what arrives meanwhile waits for the next round, after the user's events).
    std::size_t startRound();
    // Main thread: the oldest waiting item; false when none.
    bool take(Item& item);
    // Main thread, after a round: true when items wait and a wake must be posted.
    bool endRound();
    void clear();
    std::size_t packets() const;

  private:
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::size_t packets_ = 0, bytes_ = 0;
    bool wakePending_ = false;
};

// How long a send waits for room in a full queue before it fails with -EAGAIN.
inline constexpr int kSendWaitMs = 250;

class AlsaCore : public CoreService {
  public:
    std::shared_ptr<CoreSession> openClient(const std::string& name, int32_t& err) override;
};

} // namespace midikit::alsa
