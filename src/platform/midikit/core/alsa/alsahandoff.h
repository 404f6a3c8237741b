#pragma once
// The input thread's wait, and what it hands to the Qt main thread.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/midikit/core/coreservice.h"

namespace midikit::alsa {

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

} // namespace midikit::alsa
