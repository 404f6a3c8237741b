#pragma once
// The MIDI kit's module state: which back-end serves the CoreMIDI-style classes and which
// the Windows-style classes, and the probe the ports window chooses between them with.
// Tests install loopbacks here (see loopback headers); reset() returns to the real ones.

#include <memory>

namespace midikit {

class CoreService;
class DeviceService;

struct Kit {
    std::shared_ptr<CoreService> core;      // null: the ALSA sequencer, made on first use
    std::shared_ptr<DeviceService> devices; // null: JACK, made on first use
};
Kit& state();
void reset();

// The services in use, made on first call when none is installed.
std::shared_ptr<CoreService> coreService();
std::shared_ptr<DeviceService> deviceService();

// Whether a client of the CoreMIDI-style back-end can be made right now (an ALSA sequencer
// client opens, or a core loopback is installed).
bool coreKitAvailable();
// Whether the Windows-style back-end is usable right now (a JACK server is running, never
// started by this call, or a device loopback is installed).
bool deviceKitAvailable();

} // namespace midikit
