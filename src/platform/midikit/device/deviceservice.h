#pragma once
// The machinery the Windows-style device classes share across back-ends: per-device rings,
// the queue of events raised by Idle, and the byte parser that turns what a device produced
// into short messages and whole system-exclusive messages. A back-end (JACK, loopback) only
// lists peers, connects a slot to one, moves bytes in and out, and calls produce() from
// whatever thread receives.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/midistream.h"
#include "platform/midikit/spscring.h"

namespace midikit {

struct DeviceEvent {
    enum Kind { Open, OpenFailed, Close, Gone, Data, LongData, Error, LongError, DataSent } kind;
    DeviceEvent(Kind k, int32_t t = 0, int32_t s = 0, int32_t d1 = 0, int32_t d2 = 0,
                std::string d = {})
        : kind(k), time(t), status(s), data1(d1), data2(d2), data(std::move(d)) {}
    int32_t time = 0;
    int32_t status = 0, data1 = 0, data2 = 0; // OpenFailed: status is the error number
    std::string data;
    // Received data and DataSent: the process cycle the message crossed in (EventCycle).
    std::optional<uint32_t> cycle;
};

// Where one device object's connection is. Only the main thread reads or changes it.
//
//   Opening --opened--> Open --Close--> Closing --closed--> Retired
//      |                  |                |
//      +--failed--> Retired                +--the service or the peer went away--> Lost
//      +------------------+--the service or the peer went away--> Lost
//
// Retired and Lost are final: no data move any more, and the slot leaves the service once
// its events are raised. A send is taken while Opening (it waits in the output queue) and Open.
enum class SlotState { Opening, Open, Closing, Lost, Retired };

// What an output queues at most: four of the longest messages and 4 KiB more.
inline constexpr std::size_t kOutQueueBytes = 4 * 16384 + 4096;

// One open of a device object: its state, its rings and the events it has to raise.
struct DeviceSlot : std::enable_shared_from_this<DeviceSlot> {
    DeviceSlot(bool in, std::size_t ringBytes)
        : input(in), inRing(ringBytes), outRing(in ? 64 : kOutQueueBytes) {}
    const bool input;

    // Main thread.
    SlotState state = SlotState::Opening;
    int32_t lostError = 0; // why a send is refused once Lost: kDevNoService or kDevPeerGone
    WindowsMidiInputKit* inOwner = nullptr; // null once the object is gone
    WindowsMidiOutputKit* outOwner = nullptr;
    std::string peer; // the peer's full name
    // Which registration of the peer's port the slot was connected to (see PeerIdentity); set
    // by the back-end before it reports the open, 0 before.
    uint64_t peerIdentity = 0;

    // Shared with the back-end's threads.
    SpscRing inRing;  // records (RecordHeader + bytes): receiving thread -> main thread
    SpscRing outRing; // outputs only (OutHeader + bytes): main thread -> back-end
    std::atomic<bool> started{false}; // main thread -> receiving thread: received data are taken
    // Receiving thread -> main thread: the latest cycle the device read its port in, whatever it
    // found there (kReadThrough marks a cycle given; 0 before the first).
    std::atomic<uint64_t> readThrough{0};
    static constexpr uint64_t kReadThrough = uint64_t(1) << 32;
    // Receiving thread -> main thread: hand-overs of long messages whose record found inRing
    // full, and the cycle of the last of them.
    std::atomic<uint32_t> sentMissed{0}, sentMissedCycle{0};

    // The receiving thread's own.
    RecordTracker ptRecords;
    // Main thread: the latest cycle through which everything read has been raised.
    std::optional<uint32_t> heardThrough;

    // Main thread: what waits to be raised, the parser's state, and how many of sentMissed
    // were raised.
    std::deque<DeviceEvent> pending;
    MidiStream stream;
    uint32_t sentMissedRaised = 0;
};

struct RecordHeader {
    uint32_t size;
    uint32_t time;
    // kRecordGap: bytes of a system-exclusive message were dropped before this record;
    // kRecordSent: no bytes, a long message of the output was handed over (`time`: the slot's
    // sentMissed as the record was made); kRecordCycle: `cycle` holds the process cycle the
    // record was made in.
    uint32_t flags;
    uint32_t cycle;
};
inline constexpr uint32_t kRecordGap = 1, kRecordSent = 2, kRecordCycle = 4;

// The header of one message in an output ring: its length, and kOutLong for a SendData one.
using OutHeader = uint32_t;
inline constexpr OutHeader kOutLong = 0x80000000u;

// Why the service stopped serving the open devices.
enum class ServiceLoss { Gone, NotAnswering };

class DeviceService {
  public:
    virtual ~DeviceService();

    // The back-end part. Nothing here waits on a MIDI server: what must wait runs on the
    // back-end's own threads, and its outcome comes back through opened(), closed(), gone()
    // and lose(), which the back-end calls on the main thread (from checkService, or at once).
    virtual int32_t list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) = 0;
    // The listing a device object opens by (a key press): never waits on a server. A back-end
    // that would have to may give the names it listed last, and make its client behind them.
    virtual int32_t listAtOnce(std::vector<std::string>& inputs,
                               std::vector<std::string>& outputs) {
        return list(inputs, outputs);
    }
    // Whether the port registration of that identity was seen to go, or the client that saw it
    // has gone; false for 0 (see WindowsMidiKit::PeerGone).
    virtual bool peerGone(uint64_t /*identity*/) const { return false; }
    // Whether the client that found that identity is gone (see WindowsMidiKit::ServiceGone).
    virtual bool serviceGone(uint64_t /*identity*/) const { return false; }
    // Starts connecting a slot in Opening (slot.peer set): 0 once under way, else an error and
    // nothing happened.
    virtual int32_t connect(DeviceSlot& slot) = 0;
    // Starts letting go of a slot in Closing; an output first gives what it queued a bounded
    // time to leave.
    virtual void disconnect(DeviceSlot& slot) = 0;
    // Queues one message on an output slot in Opening or Open; 0 or an error.
    virtual int32_t queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) = 0;
    // An opened input device starts delivering; 0 or an error (a loopback can inject one).
    virtual int32_t start(DeviceSlot&) { return 0; }
    // What the server reported that can lose or repeat a message between programs, over the
    // service's life (main thread): xruns in which a client was late, and cycles our own client
    // was late for.
    virtual int32_t xruns() const { return 0; }
    virtual int32_t lateCycles() const { return 0; }
    virtual int32_t periodChanges() const { return 0; }
    // Settlings whose news did not come within their bound (see WindowsMidiKit::Untold).
    virtual int32_t untold() const { return 0; }
    virtual WindowsMidiKit::Server serverKind() const { return WindowsMidiKit::Server::Other; }
    // The server's frames a second, where it runs in process cycles; 0 elsewhere.
    virtual uint32_t cycleRate() const { return 0; }
    // Main thread: the latest cycle through which everything an input slot read has been raised
    // (see WindowsMidiInputKit::HeardThrough).
    std::optional<uint32_t> heardThrough(DeviceSlot& slot);
    // See WindowsMidiKit::Settle.
    virtual uint64_t settle() { return 0; }
    virtual bool settled(uint64_t /*ticket*/) const { return true; }
    // The other programs' ports connected to the port an output slot is connected to, as the
    // back-end last looked ("client:port"); never waits on a server.
    virtual std::vector<std::string> otherSenders(const DeviceSlot&) const { return {}; }

    // Called by the receiving thread of a back-end: never allocates, locks or blocks. `cycle`:
    // where the back-end runs in process cycles, the one that read the bytes (its first frame).
    void produce(DeviceSlot& slot, uint32_t time, std::optional<uint32_t> cycle,
                 const uint8_t* bytes, std::size_t n);
    // Main thread: notice that a long message went out (loopback), in that cycle if any.
    void noteSent(DeviceSlot& slot, std::optional<uint32_t> cycle = {});

    // The kit part (main thread).
    // A new slot in Opening, served by this service until its events are raised.
    std::shared_ptr<DeviceSlot> attach(bool input, std::size_t ringBytes);
    // The device object closes its slot (Opening or Open): Closing, and its close event follows.
    void close(DeviceSlot& slot);
    // The device object is gone: its slots raise nothing more; an open one closes as its Close
    // would (what it queued gets its chance).
    void release(const void* owner);
    // Raises the queued events; a loss of the service is told to `caller` first.
    void idle(WindowsMidiKit* caller = nullptr);
    int32_t dataLost() const { return dataLost_.load(); }
    int32_t eventsLost() const { return eventsLost_.load(); }
    void countDataLost() { dataLost_.fetch_add(1, std::memory_order_relaxed); }
    void countEventsLost() { eventsLost_.fetch_add(1, std::memory_order_relaxed); }
    // Counts and drops what an output slot still has queued; only while no other thread reads
    // its output ring.
    void dropQueued(DeviceSlot& slot);
    // A descriptor that turns readable when received data wait for idle(), so a pump on the
    // main thread can run at once instead of at its next tick; made on first call (main
    // thread), -1 when the system gives none. idle() makes it unreadable again.
    int wakeFd();

    // Parses one record into events on slot.pending (exposed for tests).
    void parse(DeviceSlot& slot, ChunkStamp stamp, uint32_t flags, std::span<const uint8_t> bytes);

  protected:
    // What the back-end reports, on the main thread.
    // The connect of a slot in Opening ended: Open with its open event, or Retired with the
    // failure's. A slot closed meanwhile (Closing) stays so.
    void opened(DeviceSlot& slot, int32_t error);
    // The back-end has let go of a slot in Closing: what arrived before is raised, then its
    // close event; Retired.
    void closed(DeviceSlot& slot);
    // The slot's peer went away; no thread of the back-end moves its data any more: Lost, and
    // its gone and close events follow.
    void gone(DeviceSlot& slot);
    // The service stopped serving, and no thread of the back-end moves data any more: every
    // slot not yet closed is Lost and raises its close event (an open under way, its failure),
    // after one notice of why at the next idle().
    void lose(ServiceLoss why);

    // Main thread, at the start of each idle() and before a listing: the back-end takes in
    // what its own threads did or noticed.
    virtual void checkService() {}
    // Between taking the wake-up signal and reading the rings (a seam for tests).
    virtual void wakeTaken() {}
    // On the receiving thread, between finding the slot started and writing its record (a seam
    // for tests, which hold the thread there).
    virtual void producing(DeviceSlot&) {}
    void signalWake();
    // Parses what the ring held; at most `limit` bytes of it, so a peer that keeps sending
    // cannot keep the caller here.
    void drain(DeviceSlot& slot, std::size_t limit = SIZE_MAX);
    // Raises the hand-overs missed up to `missed` (a count of sentMissed) that are not yet, as
    // made in `cycle` (theirs, or a later one).
    void raiseMissedSent(DeviceSlot& slot, uint32_t missed, uint32_t cycle);
    // Whether a device object still has this slot open or closing.
    static bool live(const DeviceSlot& slot) {
        return slot.state == SlotState::Opening || slot.state == SlotState::Open ||
               slot.state == SlotState::Closing;
    }
    std::vector<std::shared_ptr<DeviceSlot>> slots_; // main thread
    std::atomic<int32_t> dataLost_{0}, eventsLost_{0};
    bool inIdle_ = false; // main thread

  private:
    // Ends a slot that will move no data any more: what arrived is raised, a message cut
    // short is told, then `last`.
    void finish(DeviceSlot& slot, DeviceEvent last);
    // Raises one event of a slot on its device object.
    void raise(DeviceSlot& slot, DeviceEvent& e);
    // ... on `kit`, the slot's `owner`.
    template <typename Kit>
    void raiseOn(Kit& kit, Kit* DeviceSlot::*owner, DeviceSlot& slot, const DeviceEvent& e);
    // Raises what the outputs have to tell, their hand-overs up to now among it (see idle).
    void raiseOutputs(const std::vector<std::shared_ptr<DeviceSlot>>& slots,
                      WindowsMidiKit* caller);
    // A loss of the service not yet told is told to `caller`.
    void tellLoss(WindowsMidiKit* caller);
    std::atomic<int> wakeFd_{-1};
    std::atomic<bool> wakeSignalled_{false};
    std::optional<ServiceLoss> loss_; // main thread
};

} // namespace midikit
