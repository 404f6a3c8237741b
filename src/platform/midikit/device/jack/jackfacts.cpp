// The facts the download asks of the road over JACK: the server's cycle rate and kind, what
// could have lost or repeated a message, and whether the client an identity came from is gone.

#include <algorithm>

#include "platform/midikit/device/jack/jacksession.h"

namespace midikit::jack {

uint32_t JackDevices::sampleRate() const {
    return rate_;
}

namespace {
int32_t saturated(uint64_t n) {
    return static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX));
}
} // namespace

int32_t JackDevices::xruns() const {
    return saturated(xrunsBefore_ + (session_ ? session_->xruns.load() : 0));
}
int32_t JackDevices::lateCycles() const {
    return saturated(lateCyclesBefore_ + (session_ ? session_->lateCycles.load() : 0));
}
int32_t JackDevices::periodChanges() const {
    return saturated(periodChangesBefore_ + (session_ ? session_->periodChanges.load() : 0));
}
int32_t JackDevices::untold() const {
    return saturated(untoldBefore_ + (session_ ? session_->untold.load() : 0));
}

WindowsMidiKit::Server JackDevices::serverKind() const {
    if (!session_ || !session_->made.load()) return WindowsMidiKit::Server::Jackd;
    return session_->pipewire.load() ? WindowsMidiKit::Server::PipeWire
                                     : WindowsMidiKit::Server::Jackd;
}

bool JackDevices::serviceGone(uint64_t identity) const {
    if (identity == 0) return false;
    if (!session_ || session_->gone.load()) return true;
    return identity >> kIdentityShift != session_->serial;
}

} // namespace midikit::jack
