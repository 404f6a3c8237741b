#include "platform/midikit/device/deviceservice.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/midikit/core/corekit.h"

namespace midikit {

namespace {
// A piece of a device's stream as the event the device raises for it.
void queue(DeviceService& service, DeviceSlot& slot, const StreamPiece& piece) {
    const int32_t t = static_cast<int32_t>(piece.stamp.time);
    const auto byte = [&](std::size_t i) { return i < piece.bytes.size() ? piece.bytes[i] : 0; };
    const auto text = [&] { return std::string(piece.bytes.begin(), piece.bytes.end()); };
    switch (piece.kind) {
    case StreamPiece::Message:
        slot.pending.push_back({DeviceEvent::Data, t, byte(0), byte(1), byte(2), {}});
        break;
    case StreamPiece::Incomplete:
    case StreamPiece::Stray: // the stray byte and the two after it, whatever they are
        slot.pending.push_back({DeviceEvent::Error, t, byte(0), byte(1), byte(2), {}});
        break;
    case StreamPiece::Sysex:
        slot.pending.push_back({DeviceEvent::LongData, t, 0, 0, 0, text()});
        break;
    case StreamPiece::SysexCut:
        slot.pending.push_back({DeviceEvent::LongError, t, 0, 0, 0, text()});
        break;
    case StreamPiece::TooLong:
        service.countDataLost();
        return;
    }
    slot.pending.back().cycle = piece.stamp.cycle;
}

bool received(const DeviceEvent& e) {
    return e.kind == DeviceEvent::Data || e.kind == DeviceEvent::LongData ||
           e.kind == DeviceEvent::Error || e.kind == DeviceEvent::LongError;
}
} // namespace

DeviceService::~DeviceService() {
    if (int fd = wakeFd_.load(); fd >= 0) ::close(fd);
}

int DeviceService::wakeFd() {
    if (wakeFd_.load() < 0) wakeFd_.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wakeFd_.load();
}

void DeviceService::signalWake() {
    // One write until the next idle(): a non-blocking eventfd write neither allocates nor
    // waits, so the receiving thread may make it.
    const int fd = wakeFd_.load(std::memory_order_acquire);
    if (fd < 0 || wakeSignalled_.exchange(true, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void DeviceService::produce(DeviceSlot& slot, uint32_t time, std::optional<uint32_t> cycle,
                            const uint8_t* bytes, std::size_t n) {
    if (!n || !slot.started.load(std::memory_order_acquire)) return;
    producing(slot);
    RecordHeader h{static_cast<uint32_t>(n), time,
                   (slot.ptRecords.gap() ? kRecordGap : 0u) | (cycle ? kRecordCycle : 0u),
                   cycle.value_or(0)};
    const bool kept = slot.inRing.write2(&h, sizeof h, bytes, n);
    if (kept) signalWake();
    switch (slot.ptRecords.record({bytes, n}, kept)) {
    case RecordTracker::Loss::Message:
        dataLost_.fetch_add(1, std::memory_order_relaxed);
        break;
    case RecordTracker::Loss::Event:
        eventsLost_.fetch_add(1, std::memory_order_relaxed);
        break;
    case RecordTracker::Loss::None:
        break;
    }
}

std::optional<uint32_t> DeviceService::heardThrough(DeviceSlot& slot) {
    // Read before the ring: what the device read up to that cycle is in the ring by then, so an
    // empty ring and no event waiting mean all of it has been raised.
    const uint64_t read = slot.readThrough.load(std::memory_order_acquire);
    if ((read & DeviceSlot::kReadThrough) && slot.inRing.readSpace() == 0 && slot.pending.empty())
        slot.heardThrough = static_cast<uint32_t>(read);
    return slot.heardThrough;
}

void DeviceService::noteSent(DeviceSlot& slot, std::optional<uint32_t> cycle) {
    slot.pending.push_back({DeviceEvent::DataSent});
    slot.pending.back().cycle = cycle;
}

std::shared_ptr<DeviceSlot> DeviceService::attach(bool input, std::size_t ringBytes) {
    auto slot = std::make_shared<DeviceSlot>(input, ringBytes);
    slots_.push_back(slot);
    return slot;
}

void DeviceService::opened(DeviceSlot& slot, int32_t error) {
    if (slot.state != SlotState::Opening) return; // closed meanwhile: its close event follows
    if (error) {
        slot.state = SlotState::Retired;
        dropQueued(slot);
        slot.pending.push_back({DeviceEvent::OpenFailed, 0, error});
        return;
    }
    slot.state = SlotState::Open;
    slot.pending.push_back({DeviceEvent::Open});
}

void DeviceService::close(DeviceSlot& slot) {
    if (slot.state != SlotState::Opening && slot.state != SlotState::Open) return;
    slot.started.store(false, std::memory_order_release);
    slot.state = SlotState::Closing;
    disconnect(slot);
}

void DeviceService::closed(DeviceSlot& slot) {
    if (slot.state != SlotState::Closing) return;
    slot.state = SlotState::Retired;
    finish(slot, {DeviceEvent::Close});
}

void DeviceService::gone(DeviceSlot& slot) {
    if (!live(slot)) return;
    const bool wasOpening = slot.state == SlotState::Opening;
    slot.started.store(false, std::memory_order_release);
    slot.state = SlotState::Lost;
    slot.lostError = kDevPeerGone;
    dropQueued(slot);
    if (wasOpening) {
        finish(slot, {DeviceEvent::OpenFailed, 0, kDevPeerGone});
        return;
    }
    slot.pending.push_back({DeviceEvent::Gone});
    finish(slot, {DeviceEvent::Close});
}

void DeviceService::lose(ServiceLoss why) {
    for (auto& slot : slots_) {
        if (!live(*slot)) continue;
        const bool wasOpening = slot->state == SlotState::Opening;
        slot->started.store(false, std::memory_order_release);
        slot->state = SlotState::Lost;
        slot->lostError = kDevNoService;
        dropQueued(*slot);
        finish(*slot, wasOpening ? DeviceEvent{DeviceEvent::OpenFailed, 0, kDevNoService}
                                 : DeviceEvent{DeviceEvent::Close});
    }
    loss_ = why;
    signalWake();
}

void DeviceService::finish(DeviceSlot& slot, DeviceEvent last) {
    // What arrived before the end is raised before it.
    drain(slot);
    slot.stream.finish([&](const StreamPiece& piece) { queue(*this, slot, piece); });
    slot.pending.push_back(std::move(last));
}

void DeviceService::dropQueued(DeviceSlot& slot) {
    OutHeader head = 0;
    while (slot.outRing.peek(&head, sizeof head)) {
        if (head & kOutLong)
            countDataLost();
        else
            countEventsLost();
        slot.outRing.skip(sizeof head + (head & ~kOutLong));
    }
}

void DeviceService::release(const void* owner) {
    for (auto& slot : slots_) {
        if (slot->inOwner != owner && slot->outOwner != owner) continue;
        slot->inOwner = nullptr;
        slot->outOwner = nullptr;
        slot->pending.clear();
        // As its Close would: what it still had to send gets its chance.
        close(*slot);
    }
}

void DeviceService::drain(DeviceSlot& slot, std::size_t limit) {
    RecordHeader h{};
    std::vector<uint8_t> buf;
    std::size_t taken = 0;
    while (taken < limit && slot.inRing.peek(&h, sizeof h)) {
        buf.resize(h.size);
        if (!slot.inRing.peek(buf.data(), h.size, sizeof h)) break; // cannot happen: written whole
        slot.inRing.skip(sizeof h + h.size);
        taken += sizeof h + h.size;
        std::optional<uint32_t> cycle;
        if (h.flags & kRecordCycle) cycle = h.cycle;
        if (h.flags & kRecordSent) {
            // The hand-overs whose records found no room came before this one.
            raiseMissedSent(slot, h.time, h.cycle);
            noteSent(slot, cycle);
            continue;
        }
        parse(slot, {h.time, cycle}, h.flags, buf);
    }
    // Those missed since the last record: with the ring empty after the count was read, every
    // record made before them has been read.
    const uint32_t missed = slot.sentMissed.load(std::memory_order_acquire);
    if (missed != slot.sentMissedRaised && slot.inRing.readSpace() == 0)
        raiseMissedSent(slot, missed, slot.sentMissedCycle.load(std::memory_order_relaxed));
}

void DeviceService::raiseMissedSent(DeviceSlot& slot, uint32_t missed, uint32_t cycle) {
    for (; static_cast<int32_t>(missed - slot.sentMissedRaised) > 0; ++slot.sentMissedRaised)
        noteSent(slot, cycle);
}

void DeviceService::parse(DeviceSlot& slot, ChunkStamp stamp, uint32_t flags,
                          std::span<const uint8_t> bytes) {
    // The rest of a message cut by the gap was lost (and counted) on the receiving thread.
    if ((flags & kRecordGap) && (slot.stream.joining() || (!bytes.empty() && bytes[0] < 0x80)))
        slot.stream.interrupt();
    slot.stream.feed(bytes, stamp, [&](const StreamPiece& piece) { queue(*this, slot, piece); });
}

namespace {
// What only one kind of device object is told.
void raiseData(WindowsMidiInputKit& in, const DeviceEvent& e) {
    switch (e.kind) {
    case DeviceEvent::Data:
        in.Event_DeviceData(e.time, e.status, e.data1, e.data2);
        break;
    case DeviceEvent::LongData:
        in.Event_DeviceLongData(e.time, e.data);
        break;
    case DeviceEvent::Error:
        in.Event_DeviceError(e.time, e.status, e.data1, e.data2);
        break;
    case DeviceEvent::LongError:
        in.Event_DeviceLongError(e.time, e.data);
        break;
    default:
        break;
    }
}

void raiseData(WindowsMidiOutputKit& out, const DeviceEvent& e) {
    if (e.kind == DeviceEvent::DataSent) out.Event_DeviceDataSent();
}
} // namespace

template <typename Kit>
void DeviceService::raiseOn(Kit& kit, Kit* DeviceSlot::*owner, DeviceSlot& slot,
                            const DeviceEvent& e) {
    // Told for the length of the event, as its time is.
    kit.eventCycle_ = e.cycle;
    switch (e.kind) {
    case DeviceEvent::Open:
        kit.peerIdentity_ = slot.peerIdentity;
        kit.Event_DeviceOpen();
        break;
    case DeviceEvent::OpenFailed:
        kit.openFailed(e.status);
        break;
    case DeviceEvent::Close:
        kit.Event_DeviceClose();
        break;
    case DeviceEvent::Gone:
        kit.Event_DeviceGone();
        break;
    default:
        raiseData(kit, e);
        break;
    }
    // The handler may have ended the object's open: the slot still knows whether it is there.
    if (slot.*owner == &kit) kit.eventCycle_.reset();
}

void DeviceService::raise(DeviceSlot& slot, DeviceEvent& e) {
    if (auto* in = slot.inOwner)
        raiseOn(*in, &DeviceSlot::inOwner, slot, e);
    else if (auto* out = slot.outOwner)
        raiseOn(*out, &DeviceSlot::outOwner, slot, e);
    else
        slot.pending.clear();
}

void DeviceService::tellLoss(WindowsMidiKit* caller) {
    if (!loss_ || !caller) return;
    const ServiceLoss why = *loss_;
    loss_.reset();
    caller->Event_ServerLost(why == ServiceLoss::NotAnswering);
}

void DeviceService::raiseOutputs(const std::vector<std::shared_ptr<DeviceSlot>>& slots,
                                 WindowsMidiKit* caller) {
    for (auto& slot : slots) {
        if (slot->input) continue;
        drain(*slot);
        while (!slot->pending.empty()) {
            tellLoss(caller);
            DeviceEvent e = std::move(slot->pending.front());
            slot->pending.pop_front();
            raise(*slot, e);
        }
    }
}

void DeviceService::idle(WindowsMidiKit* caller) {
    if (inIdle_) {
        // A handler waits in a nested event loop (a message box): it gets no event inside it,
        // but the back-end still looks at its server, so a hang is noticed meanwhile; what that
        // queues is raised once the handler is back.
        checkService();
        return;
    }
    inIdle_ = true;
    if (const int fd = wakeFd_.load(); fd >= 0) {
        // The descriptor is read before the flag is cleared: a signal that comes between the
        // two finds the flag still set and writes nothing, and its data are read below. The
        // other order would swallow the write of a signal made between them and leave the flag
        // set, so the next data would wake nobody.
        uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
        wakeTaken();
        wakeSignalled_.exchange(false, std::memory_order_acq_rel);
    }
    checkService();
    tellLoss(caller);
    auto slots = slots_;
    // Only what was there when this pass began: a peer that floods waits for the next pass,
    // and the event loop runs in between.
    std::vector<std::size_t> limits;
    for (auto& slot : slots)
        limits.push_back(slot->inRing.readSpace());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        DeviceSlot& slot = *slots[i];
        drain(slot, slot.input ? limits[i] : SIZE_MAX);
        while (!slot.pending.empty()) {
            // A loss noticed inside a handler is told before the events it queued.
            tellLoss(caller);
            // Each device's events come in the order they happened, and across devices so far
            // as a handler may match them: a message handed over in a cycle before the one that
            // read some received data (an answer to it) is told before that data. The
            // receiving thread writes the hand-over first, so the outputs' rings, read after
            // the inputs' limits were taken, hold every hand-over that came before what those
            // limits let through.
            if (slot.input && received(slot.pending.front())) raiseOutputs(slots, caller);
            DeviceEvent e = std::move(slot.pending.front());
            slot.pending.pop_front();
            raise(slot, e);
        }
    }
    // A slot that moves no data any more goes once its events are out; the back-end keeps
    // its own hold on what its threads still work with.
    std::erase_if(slots_, [](const std::shared_ptr<DeviceSlot>& slot) {
        return !live(*slot) && slot->pending.empty();
    });
    inIdle_ = false;
}

} // namespace midikit
