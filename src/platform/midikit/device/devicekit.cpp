/*
 * Implements the Windows-style device classes on top of the DeviceService back-end. Each object
 * takes the back-end from deviceService() when it is made and copies its port names into inputs_
 * and outputs_. Idle, the loss counters and settling are passed on to that back-end, and each
 * answers with a neutral value when there is none. Input and output objects open by index through
 * openSlot, which asks the service for a fresh DeviceSlot and records its owner and peer name.
 * From then on the slot's state decides what Start, Close and the sends may do, and sends are only
 * queued in the service, never written here.
 */
#include "platform/midikit/device/devicekit.h"

#include <algorithm>

#include "platform/midikit/core/corekit.h"
#include "platform/midikit/device/deviceservice.h"
#include "platform/midikit/kit.h"
#include "platform/midikit/midistream.h"

namespace midikit {

namespace {

// Starts an open of a device object's connection to device deviceId of names: a fresh slot in
// Opening. A slot of an earlier open stays with the service until its events are out.
int32_t openSlot(DeviceService* service, std::shared_ptr<DeviceSlot>& current,
                 const std::vector<std::string>& names, int32_t deviceId, std::size_t ringBytes,
                 WindowsMidiInputKit* in, WindowsMidiOutputKit* out) {
    if (!service) return kDevNoService;
    // An open is refused only while the current slot is Opening or Open; a slot that is Lost,
    // Retired or closed is simply replaced by a new one.
    if (current && (current->state == SlotState::Opening || current->state == SlotState::Open))
        return in ? kDevInputInUse : kDevOutputInUse;
    if (deviceId < 0 || deviceId >= static_cast<int32_t>(names.size())) return kDevBadDeviceId;
    current = service->attach(in != nullptr, ringBytes);
    DeviceSlot& slot = *current;
    slot.inOwner = in;
    slot.outOwner = out;
    slot.peer = names[static_cast<std::size_t>(deviceId)];
    // A refused connect leaves the new slot Retired, so notOpen and a later Open treat this object
    // as closed, and the error goes straight back into Lasterror.
    if (const int32_t error = service->connect(slot)) {
        slot.state = SlotState::Retired;
        return error;
    }
    return kDevNoError;
}

// Why a send on this object's slot cannot be taken, 0 when it can.
int32_t notOpen(const std::shared_ptr<DeviceSlot>& slot) {
    if (!slot) return kDevNotOpen;
    switch (slot->state) {
    case SlotState::Opening:
    case SlotState::Open:
        return 0;
    // A slot lost to the service reports the error the service stored in lostError, not
    // kDevNotOpen, so a send tells the caller why the device went.
    case SlotState::Lost:
        return slot->lostError;
    default:
        return kDevNotOpen;
    }
}

} // namespace

WindowsMidiKit::WindowsMidiKit() : service_(deviceService()) {
    if (service_)
        lasterror_ = service_->list(inputs_, outputs_);
    else
        lasterror_ = kDevNoService;
}

// The device-object form lists through listAtOnce rather than list, so making an input or output
// object does not wait on the MIDI server.
WindowsMidiKit::WindowsMidiKit(DeviceObject) : service_(deviceService()) {
    if (service_)
        lasterror_ = service_->listAtOnce(inputs_, outputs_);
    else
        lasterror_ = kDevNoService;
}

WindowsMidiKit::~WindowsMidiKit() = default;

// The name comes from the list taken when this object was made, so an index stays valid for this
// object even if ports appear or vanish later.
std::shared_ptr<WindowsMidiInputInfoKit> WindowsMidiKit::InputDevice(int32_t index) const {
    if (index < 0 || index >= NumberOfMidiInputDevices()) return nullptr;
    auto info = std::make_shared<WindowsMidiInputInfoKit>();
    info->Name = inputs_[static_cast<std::size_t>(index)];
    return info;
}

std::shared_ptr<WindowsMidiOutputInfoKit> WindowsMidiKit::OutputDevice(int32_t index) const {
    if (index < 0 || index >= NumberOfMidiOutputDevices()) return nullptr;
    auto info = std::make_shared<WindowsMidiOutputInfoKit>();
    info->Name = outputs_[static_cast<std::size_t>(index)];
    return info;
}

void WindowsMidiKit::Idle() {
    if (service_) service_->idle(this);
}

int WindowsMidiKit::WakeHandle() const {
    return service_ ? service_->wakeFd() : -1;
}

// Identity 0 is what PeerIdentity reads before DeviceOpen, so it is never reported as gone.
bool WindowsMidiKit::PeerGone(uint64_t identity) const {
    return identity != 0 && service_ && service_->peerGone(identity);
}

bool WindowsMidiKit::ServiceGone(uint64_t identity) const {
    return identity != 0 && service_ && service_->serviceGone(identity);
}

int32_t WindowsMidiKit::DataLost() const {
    return service_ ? service_->dataLost() : 0;
}
int32_t WindowsMidiKit::EventsLost() const {
    return service_ ? service_->eventsLost() : 0;
}
int32_t WindowsMidiKit::Xruns() const {
    return service_ ? service_->xruns() : 0;
}
int32_t WindowsMidiKit::LateCycles() const {
    return service_ ? service_->lateCycles() : 0;
}
int32_t WindowsMidiKit::PeriodChanges() const {
    return service_ ? service_->periodChanges() : 0;
}
WindowsMidiKit::Server WindowsMidiKit::ServerKind() const {
    return service_ ? service_->serverKind() : Server::Other;
}
uint32_t WindowsMidiKit::SampleRate() const {
    return service_ ? service_->cycleRate() : 0;
}
int32_t WindowsMidiKit::Untold() const {
    return service_ ? service_->untold() : 0;
}
uint64_t WindowsMidiKit::Settle() {
    return service_ ? service_->settle() : 0;
}
// Without a service Settled is always true, and Settle returns 0 then, so a caller polling a
// ticket never waits forever.
bool WindowsMidiKit::Settled(uint64_t ticket) const {
    return !service_ || service_->settled(ticket);
}

WindowsMidiInputKit::WindowsMidiInputKit() : WindowsMidiKit(DeviceObject{}) {}

std::optional<uint32_t> WindowsMidiInputKit::HeardThrough() const {
    if (!service_ || !slot_ || slot_->state != SlotState::Open) return {};
    return service_->heardThrough(*slot_);
}

WindowsMidiInputKit::~WindowsMidiInputKit() {
    if (service_) service_->release(this);
}

void WindowsMidiInputKit::Open(int32_t DeviceID, int32_t BufferSize) {
    // The ring must hold the longest message the kit takes whole.
    const std::size_t ring =
        std::max<std::size_t>(BufferSize > 0 ? static_cast<std::size_t>(BufferSize) : 0, 64);
    // For example, a BufferSize of -1 or 16 gives a 64-byte ring, while 1024 stays 1024.
    const auto before = slot_;
    lasterror_ = openSlot(service_.get(), slot_, inputs_, DeviceID, ring, this, nullptr);
    // A new slot means a new connection whose peer is not known yet, so PeerIdentity reads 0 until
    // DeviceOpen. An open refused before attach keeps the old slot and its identity.
    if (slot_ != before) peerIdentity_ = 0;
}

void WindowsMidiInputKit::Start() {
    // Start is accepted while the open is still under way, so data can be queued from the moment
    // the connection completes.
    if (!slot_ || (slot_->state != SlotState::Opening && slot_->state != SlotState::Open)) {
        lasterror_ = kDevNotOpen;
        return;
    }
    lasterror_ = service_->start(*slot_);
    if (lasterror_) return;
    // The started flag is set only after the service accepted the start, and it is stored with
    // release ordering.
    slot_->started.store(true, std::memory_order_release);
}

void WindowsMidiInputKit::Close() {
    // Lasterror is cleared even when there is no slot, and DeviceClose comes later through Idle.
    lasterror_ = 0;
    if (slot_) service_->close(*slot_);
}

void WindowsMidiInputKit::openFailed(int32_t error) {
    lasterror_ = error;
    Event_DeviceOpenFailed();
}

WindowsMidiOutputKit::WindowsMidiOutputKit() : WindowsMidiKit(DeviceObject{}) {}

WindowsMidiOutputKit::~WindowsMidiOutputKit() {
    if (service_) service_->release(this);
}

void WindowsMidiOutputKit::Open(int32_t DeviceID) {
    const auto before = slot_;
    // Output slots always get a fixed 4096-byte ring.
    lasterror_ = openSlot(service_.get(), slot_, outputs_, DeviceID, 4096, nullptr, this);
    if (slot_ != before) peerIdentity_ = 0;
}

void WindowsMidiOutputKit::Close() {
    lasterror_ = 0;
    if (slot_) service_->close(*slot_);
}

void WindowsMidiOutputKit::openFailed(int32_t error) {
    lasterror_ = error;
    Event_DeviceOpenFailed();
}

std::vector<std::string> WindowsMidiOutputKit::OtherSenders() const {
    if (!service_ || !slot_ || slot_->state != SlotState::Open) return {};
    return service_->otherSenders(*slot_);
}

void WindowsMidiOutputKit::SendMessage(int32_t status, int32_t data1, int32_t data2) {
    if ((lasterror_ = notOpen(slot_))) return;
    // Only the low byte of each argument is kept, so a status of 0x190 is sent as 0x90.
    uint8_t msg[3] = {static_cast<uint8_t>(status), static_cast<uint8_t>(data1),
                      static_cast<uint8_t>(data2)};
    // A byte below 0x80 is a data byte, and 0xF0 and 0xF7 belong to system-exclusive messages, so
    // none of them can start a short message.
    if (msg[0] < 0x80 || msg[0] == 0xF0 || msg[0] == 0xF7) {
        lasterror_ = kDevTooLong; // not a short message
        return;
    }
    lasterror_ =
        service_->queueSend(*slot_, std::span<const uint8_t>(msg, messageLength(msg[0])), false);
}

void WindowsMidiOutputKit::SendData(const std::string& data) {
    if ((lasterror_ = notOpen(slot_))) return;
    // Empty data and data longer than kMaxSysex are refused before anything is queued.
    if (data.empty() || data.size() > kMaxSysex) {
        lasterror_ = kDevTooLong;
        return;
    }
    lasterror_ = service_->queueSend(
        *slot_,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), true);
}

// Each byte becomes its high nibble digit, then its low nibble digit, then a blank, so "\xF0A"
// gives "F0 41 ".
std::string EncodingToHexKit(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        out.push_back(' ');
    }
    return out;
}

} // namespace midikit
