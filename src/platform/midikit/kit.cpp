/*
 * Keeps the process's one Kit in a function-local static and creates the real back-ends lazily: a
 * null slot means the ALSA or JACK service is built on first request.
 */
#include "platform/midikit/kit.h"

#include "platform/midikit/core/alsa/alsacore.h"
#include "platform/midikit/core/coreservice.h"
#include "platform/midikit/device/deviceservice.h"
#include "platform/midikit/device/jack/jackdevices.h"

namespace midikit {

Kit& state() {
    static Kit kit;
    return kit;
}

// Drops any installed service, so the next request builds a real back-end.
void reset() { state() = Kit{}; }

std::shared_ptr<CoreService> coreService() {
    auto& k = state();
    if (!k.core) k.core = std::make_shared<alsa::AlsaCore>();
    return k.core;
}

std::shared_ptr<DeviceService> deviceService() {
    auto& k = state();
    if (!k.devices) k.devices = std::make_shared<jack::JackDevices>();
    return k.devices;
}

// An installed core service is probed by opening a client; otherwise the ALSA check runs without
// creating a service.
bool coreKitAvailable() {
    if (state().core) {
        int32_t err = 0;
        return state().core->openClient("probe", err) != nullptr;
    }
    return alsa::sequencerAvailable();
}

bool deviceKitAvailable() {
    if (state().devices) {
        std::vector<std::string> in, out;
        return state().devices->list(in, out) == 0;
    }
    return jack::serverRunning();
}

} // namespace midikit
