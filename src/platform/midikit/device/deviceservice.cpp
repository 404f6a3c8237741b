#include "platform/midikit/device/deviceservice.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/midikit/core/corekit.h"

namespace midikit {

namespace {
// Bytes a message with this status byte has, itself included.
int messageLength(uint8_t status) {
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 2;
    case 0xF2:
        return 3;
    default:
        return 1;
    }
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

void DeviceService::produce(DeviceSlot& slot, uint32_t time, const uint8_t* bytes, std::size_t n) {
    if (!n || !slot.started.load(std::memory_order_acquire)) return;
    const bool sysexPart = bytes[0] == 0xF0 || (bytes[0] < 0x80 && slot.ptInSysex);
    if (bytes[0] == 0xF0) {
        slot.ptInSysex = true;
        slot.ptDamaged = false;
    } else if (bytes[0] >= 0x80 && bytes[0] < 0xF8) {
        slot.ptInSysex = false;
    }
    RecordHeader h{static_cast<uint32_t>(n), time, slot.ptGap ? kRecordGap : 0u};
    if (slot.inRing.write2(&h, sizeof h, bytes, n)) {
        slot.ptGap = false;
        signalWake();
    } else if (sysexPart) {
        if (!slot.ptDamaged) dataLost_.fetch_add(1, std::memory_order_relaxed);
        slot.ptDamaged = true;
        slot.ptGap = true;
    } else {
        eventsLost_.fetch_add(1, std::memory_order_relaxed);
    }
    if (sysexPart && bytes[n - 1] == 0xF7) {
        slot.ptInSysex = false;
        slot.ptDamaged = false;
    }
}

void DeviceService::noteSent(DeviceSlot& slot) {
    slot.pending.push_back({DeviceEvent::DataSent});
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
    if (slot.inSysex) {
        slot.pending.push_back({DeviceEvent::LongError, slot.sysexTime, 0, 0, 0, slot.sysex});
        slot.inSysex = false;
        slot.sysex.clear();
    }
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
        if (h.flags & kRecordSent) {
            slot.pending.push_back({DeviceEvent::DataSent});
            continue;
        }
        parse(slot, h.time, h.flags, buf);
    }
}

void DeviceService::parse(DeviceSlot& slot, uint32_t time, uint32_t flags,
                          std::span<const uint8_t> bytes) {
    const int32_t t = static_cast<int32_t>(time);
    if ((flags & kRecordGap) && slot.inSysex) {
        // The rest of this message was lost (and counted) on the receiving thread.
        slot.inSysex = false;
        slot.sysex.clear();
        slot.discarding = true;
    }
    if ((flags & kRecordGap) && !bytes.empty() && bytes[0] < 0x80) slot.discarding = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        uint8_t b = bytes[i];
        if (b >=
            0xF8) { // real-time bytes may fall anywhere, even inside a system-exclusive message
            slot.pending.push_back({DeviceEvent::Data, t, b, 0, 0, {}});
            continue;
        }
        if (slot.inSysex) {
            if (b < 0x80) {
                if (slot.sysex.size() + 1 >= kMaxSysex) { // no room left for the F7
                    slot.inSysex = false;
                    slot.sysex.clear();
                    slot.discarding = true;
                    countDataLost();
                } else {
                    slot.sysex.push_back(static_cast<char>(b));
                }
                continue;
            }
            if (b == 0xF7) {
                slot.sysex.push_back(static_cast<char>(b));
                slot.pending.push_back(
                    {DeviceEvent::LongData, slot.sysexTime, 0, 0, 0, std::move(slot.sysex)});
                slot.sysex.clear();
                slot.inSysex = false;
                continue;
            }
            slot.pending.push_back(
                {DeviceEvent::LongError, slot.sysexTime, 0, 0, 0, std::move(slot.sysex)});
            slot.sysex.clear();
            slot.inSysex = false;
        }
        if (slot.discarding) {
            if (b < 0x80) continue;
            slot.discarding = false;
            if (b == 0xF7) continue;
        }
        if (b == 0xF0) {
            slot.inSysex = true;
            slot.sysexTime = t;
            slot.sysex.assign(1, static_cast<char>(0xF0));
            continue;
        }
        if (b < 0x80 || b == 0xF7) {
            // A data byte with no status before it: the device's stream makes no sense here.
            slot.pending.push_back({DeviceEvent::Error,
                                    t,
                                    b,
                                    i + 1 < bytes.size() ? bytes[i + 1] : 0,
                                    i + 2 < bytes.size() ? bytes[i + 2] : 0,
                                    {}});
            slot.discarding = b != 0xF7;
            continue;
        }
        int len = messageLength(b);
        int32_t d[2] = {0, 0};
        bool complete = true;
        for (int k = 1; k < len; ++k) {
            if (i + 1 < bytes.size() && bytes[i + 1] < 0x80) {
                d[k - 1] = bytes[++i];
            } else {
                complete = false;
                break;
            }
        }
        slot.pending.push_back(
            {complete ? DeviceEvent::Data : DeviceEvent::Error, t, b, d[0], d[1], {}});
    }
}

void DeviceService::idle(WindowsMidiKit* caller) {
    if (inIdle_) return; // a handler that pumps again gets nothing new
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
    if (loss_) {
        const ServiceLoss why = *loss_;
        loss_.reset();
        if (caller) caller->Event_ServerLost(why == ServiceLoss::NotAnswering);
    }
    auto slots = slots_;
    for (auto& slot : slots) {
        // Only what was there when this pass began: a peer that floods waits for the next pass,
        // and the event loop runs in between.
        drain(*slot, slot->inRing.readSpace());
        while (!slot->pending.empty()) {
            DeviceEvent e = std::move(slot->pending.front());
            slot->pending.pop_front();
            if (auto* in = slot->inOwner) {
                switch (e.kind) {
                case DeviceEvent::Open:
                    in->Event_DeviceOpen();
                    break;
                case DeviceEvent::OpenFailed:
                    in->openFailed(e.status);
                    break;
                case DeviceEvent::Close:
                    in->Event_DeviceClose();
                    break;
                case DeviceEvent::Gone:
                    in->Event_DeviceGone();
                    break;
                case DeviceEvent::Data:
                    in->Event_DeviceData(e.time, e.status, e.data1, e.data2);
                    break;
                case DeviceEvent::LongData:
                    in->Event_DeviceLongData(e.time, e.data);
                    break;
                case DeviceEvent::Error:
                    in->Event_DeviceError(e.time, e.status, e.data1, e.data2);
                    break;
                case DeviceEvent::LongError:
                    in->Event_DeviceLongError(e.time, e.data);
                    break;
                case DeviceEvent::DataSent:
                    break;
                }
            } else if (auto* out = slot->outOwner) {
                switch (e.kind) {
                case DeviceEvent::Open:
                    out->Event_DeviceOpen();
                    break;
                case DeviceEvent::OpenFailed:
                    out->openFailed(e.status);
                    break;
                case DeviceEvent::Close:
                    out->Event_DeviceClose();
                    break;
                case DeviceEvent::Gone:
                    out->Event_DeviceGone();
                    break;
                case DeviceEvent::DataSent:
                    out->Event_DeviceDataSent();
                    break;
                default:
                    break;
                }
            } else {
                slot->pending.clear();
            }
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
