/*
 * Implements the in-process device service. Virtual inputs and outputs live in owned lists, and a
 * connecting slot is paired by name with the first live device of that name in attachedIn_ or
 * attachedOut_. An event a virtual input sends goes through produce() to every slot paired with
 * that input. What the program queues for a virtual output is copied and delivered later on the Qt
 * event loop. Injected errors, deferred opens and fail() let tests play a refusing, slow or lost
 * server.
 */
#include "platform/midikit/device/loopback/loopbackdevices.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>

#include "platform/midikit/kit.h"

namespace midikit::loopback {

namespace {
// Process-wide, so no two loopbacks give one identity.
uint64_t nextIdentity() {
    // Identities start at 1 because of the pre-increment, leaving 0 to mean no identity, which
    // peerGone() ignores.
    static std::atomic<uint64_t> last{0};
    return ++last;
}
} // namespace

void VirtualInputDevice::send(const std::vector<uint8_t>& bytes) {
    // The event is dropped when the device was removed, has no owner, or the bytes are empty.
    // Otherwise each slot paired with this device gets it, stamped with the owner's current timeMs
    // and cycle; with no slot paired the bytes go nowhere.
    if (removed_ || !owner_ || bytes.empty()) return;
    for (auto& [dev, slot] : owner_->attachedIn_)
        if (dev == this)
            owner_->produce(*slot, owner_->timeMs, owner_->cycle, bytes.data(), bytes.size());
}

// Counts the attachedIn_ pairs that name this device, so two slots opened on it give 2. It drops
// to 0 once fail() clears the pairs.
int VirtualInputDevice::connections() const {
    if (!owner_) return 0;
    return static_cast<int>(std::count_if(owner_->attachedIn_.begin(), owner_->attachedIn_.end(),
                                          [this](const auto& a) { return a.first == this; }));
}

std::shared_ptr<VirtualInputDevice> LoopbackDevices::addInput(std::string name) {
    // The list keeps its own reference, so a removed device keeps its place and is only hidden
    // through removed().
    auto d = std::make_shared<VirtualInputDevice>();
    d->name_ = std::move(name);
    d->owner_ = this;
    d->identity_ = nextIdentity();
    inputs_.push_back(d);
    return d;
}

std::shared_ptr<VirtualOutputDevice> LoopbackDevices::addOutput(std::string name) {
    auto d = std::make_shared<VirtualOutputDevice>();
    d->name_ = std::move(name);
    d->owner_ = this;
    d->identity_ = nextIdentity();
    outputs_.push_back(d);
    return d;
}

// Removed devices are left out of both lists; the call always returns 0.
int32_t LoopbackDevices::list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) {
    inputs.clear();
    outputs.clear();
    for (auto& d : inputs_)
        if (!d->removed()) inputs.push_back(d->name());
    for (auto& d : outputs_)
        if (!d->removed()) outputs.push_back(d->name());
    return 0;
}

int32_t LoopbackDevices::connect(DeviceSlot& slot) {
    // An injected connectError is returned once and cleared, before any deferral or attach is
    // tried.
    if (connectError) {
        int32_t e = connectError;
        connectError = 0;
        return e;
    }
    if (deferOpens) {
        // The slot is held weakly, so one destroyed before finishOpens() is skipped instead of
        // answered.
        deferred_.push_back(slot.weak_from_this());
        return 0;
    }
    // Nothing to wait for here: the open is done at once.
    if (const int32_t error = attachSlot(slot)) return error;
    opened(slot, 0);
    return 0;
}

void LoopbackDevices::finishOpens(int32_t error) {
    // deferred_ is emptied before the loop, so an open deferred while answering goes to the new
    // list and is not answered in this pass.
    for (auto& weak : std::exchange(deferred_, {})) {
        auto slot = weak.lock();
        // A slot that has left Opening, for example one closed meanwhile, gets no answer. With
        // error 0 the attach happens now, so devices added or removed after connect() decide the
        // outcome.
        if (!slot || slot->state != SlotState::Opening) continue;
        opened(*slot, error ? error : attachSlot(*slot));
    }
    signalWake(); // as the JACK worker's answer wakes the pump
}

// The first live device of the slot's kind whose name equals slot.peer wins. Its current identity
// is stored in peerIdentity for later peerGone() checks; no match gives kDevBadDeviceId.
int32_t LoopbackDevices::attachSlot(DeviceSlot& slot) {
    if (slot.input) {
        for (auto& d : inputs_)
            if (!d->removed() && d->name() == slot.peer) {
                attachedIn_.emplace_back(d.get(), &slot);
                slot.peerIdentity = d->identity();
                return 0;
            }
    } else {
        for (auto& d : outputs_)
            if (!d->removed() && d->name() == slot.peer) {
                attachedOut_.emplace_back(d.get(), &slot);
                slot.peerIdentity = d->identity();
                return 0;
            }
    }
    return kDevBadDeviceId;
}

// Returns the injected startError once and clears it, otherwise 0.
int32_t LoopbackDevices::start(DeviceSlot&) {
    const int32_t e = startError;
    startError = 0;
    return e;
}

void LoopbackDevices::disconnect(DeviceSlot& slot) {
    // Every pair holding this slot leaves both lists before closed() runs, so no later send
    // reaches it.
    std::erase_if(attachedIn_, [&](const auto& a) { return a.second == &slot; });
    std::erase_if(attachedOut_, [&](const auto& a) { return a.second == &slot; });
    closed(slot);
}

void LoopbackDevices::fail(ServiceLoss why) {
    // Pairs go before lose(), so nothing sent afterwards reaches a slot of the lost session.
    attachedIn_.clear();
    attachedOut_.clear();
    // As a new client of a server would: no port it sees now is one seen before the loss.
    for (auto& d : inputs_)
        d->identity_ = nextIdentity();
    for (auto& d : outputs_)
        d->identity_ = nextIdentity();
    lose(why);
}

bool LoopbackDevices::peerGone(uint64_t identity) const {
    // A zero identity means the slot never had a peer, so it counts as not gone. Otherwise the
    // peer is gone when no live device in either list carries the identity, as after remove() or
    // after fail() renewed identities.
    if (identity == 0) return false;
    const auto alive = [identity](const auto& d) {
        return !d->removed() && d->identity() == identity;
    };
    return std::none_of(inputs_.begin(), inputs_.end(), alive) &&
           std::none_of(outputs_.begin(), outputs_.end(), alive);
}

int32_t LoopbackDevices::queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes,
                                   bool longData) {
    auto it = std::find_if(attachedOut_.begin(), attachedOut_.end(),
                           [&](const auto& a) { return a.second == &slot; });
    // A slot with no output pair gets kDevNotOpen, and one whose device was removed gets
    // kDevPeerGone; in both cases nothing is queued.
    if (it == attachedOut_.end()) return kDevNotOpen;
    VirtualOutputDevice* dev = it->first;
    if (dev->removed()) return kDevPeerGone;
    std::weak_ptr<LoopbackDevices> weak = shared_from_this();
    std::weak_ptr<VirtualOutputDevice> target;
    // The queued lambda holds only a weak pointer to the device, taken from outputs_, plus its own
    // copy of the bytes. A device removed or destroyed before the event loop runs the lambda drops
    // the message.
    for (auto& d : outputs_)
        if (d.get() == dev) target = d;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [target, msg = std::vector<uint8_t>(bytes.begin(), bytes.end())] {
            auto d = target.lock();
            if (!d || d->removed()) return;
            d->received.push_back(msg);
            if (d->onReceive) d->onReceive(msg);
        },
        Qt::QueuedConnection);
    // Only long data are reported back as sent, with the current cycle.
    if (longData) noteSent(slot, cycle);
    return 0;
}

DeviceLoopbackGuard::DeviceLoopbackGuard()
    : devices(std::make_shared<LoopbackDevices>()), previous_(state().devices) {
    state().devices = devices;
}

DeviceLoopbackGuard::~DeviceLoopbackGuard() {
    state().devices = previous_;
}

} // namespace midikit::loopback
