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
    enum Kind { Open, Close, Data, LongData, Error, LongError, DataSent } kind;
    DeviceEvent(Kind k, int32_t t = 0, int32_t s = 0, int32_t d1 = 0, int32_t d2 = 0,
                std::string d = {})
        : kind(k), time(t), status(s), data1(d1), data2(d2), data(std::move(d)) {}
    int32_t time = 0;
    int32_t status = 0, data1 = 0, data2 = 0;
    std::string data;
};

// One opened device object's connection. Owned by the service while it has events to raise
// and until the back-end has let go of it.
struct DeviceSlot : std::enable_shared_from_this<DeviceSlot> {
    DeviceSlot(bool in, std::size_t ringBytes)
        : input(in), inRing(ringBytes), outRing(in ? 64 : 4 * 16384 + 4096) {}
    const bool input;
    WindowsMidiInputKit* inOwner = nullptr; // main thread; null once the object is gone
    WindowsMidiOutputKit* outOwner = nullptr;
    std::string peer;     // the peer's full name
    bool open = false;    // main thread
    bool lost = false;    // closed because the service went away
    bool retired = false; // replaced or its object gone; goes once its events are raised
    std::atomic<void*> backend{nullptr}; // the back-end's port, null once it is gone
    std::shared_ptr<void> link;          // the back-end's connection the port belongs to
    int index = -1;                      // the back-end's place for it, main thread
    uint64_t mark = 0;                   // back-end bookkeeping for reclaiming it, main thread

    // Producer side (the back-end's receiving thread).
    SpscRing inRing;  // records: RecordHeader + bytes
    SpscRing outRing; // outputs only: uint32 length + bytes, main thread -> back-end
    std::atomic<bool> started{false};
    std::atomic<bool> closing{false};  // the back-end's thread leaves the rings alone
    std::atomic<bool> released{false}; // the back-end has given up the port
    RecordTracker ptRecords;

    // Consumer side (main thread).
    std::deque<DeviceEvent> pending;
    MidiStream stream;
};

struct RecordHeader {
    uint32_t size;
    uint32_t time;
    uint32_t flags; // kGap: bytes of a system-exclusive message were dropped before this record
};
inline constexpr uint32_t kRecordGap = 1, kRecordSent = 2;

// Why the service stopped serving the open devices.
enum class ServiceLoss { Gone, NotAnswering };

class DeviceService {
  public:
    virtual ~DeviceService();

    // The back-end part.
    virtual int32_t list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) = 0;
    virtual int32_t connect(DeviceSlot& slot) = 0; // slot.peer set; 0 or an error
    // No data move on this slot afterwards; the back-end may still hold it until reclaimable().
    virtual void disconnect(DeviceSlot& slot) = 0;
    virtual int32_t queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) = 0;
    // An opened input device starts delivering; 0 or an error (a loopback can inject one).
    virtual int32_t start(DeviceSlot&) { return 0; }
    // An output about to close: gives queued output a bounded time to leave.
    virtual void flush(DeviceSlot&) {}
    // Whether no thread of the back-end can touch the disconnected slot any more. Main thread,
    // never waits.
    virtual bool reclaimable(DeviceSlot&) { return true; }

    // Called by the receiving thread of a back-end: never allocates, locks or blocks.
    void produce(DeviceSlot& slot, uint32_t time, const uint8_t* bytes, std::size_t n);
    // Main thread: notice that a long message went out (loopback) ...
    void noteSent(DeviceSlot& slot);

    // The kit part (main thread).
    std::shared_ptr<DeviceSlot> attach(bool input, std::size_t ringBytes);
    // The device object is gone: every slot it opened, the current one and any retired one
    // whose events wait, is disconnected and dropped with those events.
    void release(const void* owner);
    void closed(DeviceSlot& slot); // after disconnect
    // Raises the queued events; a loss of the service is told to `caller` first.
    void idle(WindowsMidiKit* caller = nullptr);
    int32_t dataLost() const { return dataLost_.load(); }
    int32_t eventsLost() const { return eventsLost_.load(); }
    void countDataLost() { dataLost_.fetch_add(1, std::memory_order_relaxed); }
    void countEventsLost() { eventsLost_.fetch_add(1, std::memory_order_relaxed); }
    // A descriptor that turns readable when received data wait for idle(), so a pump on the
    // main thread can run at once instead of at its next tick; made on first call (main
    // thread), -1 when the system gives none. idle() makes it unreadable again.
    int wakeFd();

    // Parses one record into events on slot.pending (exposed for tests).
    void parse(DeviceSlot& slot, uint32_t time, uint32_t flags, std::span<const uint8_t> bytes);

  protected:
    // Parses what the ring held; at most `limit` bytes of it, so a peer that keeps sending
    // cannot keep the caller here.
    void drain(DeviceSlot& slot, std::size_t limit = SIZE_MAX);
    // The service stopped serving: every open device closes as its own Close would, and the
    // next idle() tells why before it raises their close events.
    void lose(ServiceLoss why);
    // Main thread, at the start of each idle() and before a listing: the back-end looks for a
    // loss its own threads noticed.
    virtual void checkService() {}
    // Between taking the wake-up signal and reading the rings (a seam for tests).
    virtual void wakeTaken() {}
    void signalWake();
    std::vector<std::shared_ptr<DeviceSlot>> slots_;
    std::atomic<int32_t> dataLost_{0}, eventsLost_{0};
    bool inIdle_ = false;

  private:
    std::atomic<int> wakeFd_{-1};
    std::atomic<bool> wakeSignalled_{false};
    std::optional<ServiceLoss> loss_;
};

} // namespace midikit
