#pragma once
// The device back-end over JACK. Devices are the other clients' MIDI ports by full name
// ("client:port"): inputs are ports that produce MIDI, outputs ports that take it. Opening a
// device registers a port of our client ("quorelcfg", never starting a server) and connects
// it to the device's port. The process callback moves bytes between the JACK buffers and the
// devices' lock-free rings; it never allocates, locks or calls Qt.

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <string>

#include "platform/midikit/device/deviceservice.h"

namespace midikit::jack {

// Whether a JACK server runs (JACK_DEFAULT_SERVER picks which); never starts one.
bool serverRunning();

class JackDevices : public DeviceService {
public:
    explicit JackDevices(std::string clientName = "quorelcfg");
    ~JackDevices() override;

    int32_t list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) override;
    int32_t connect(DeviceSlot& slot) override;
    void disconnect(DeviceSlot& slot) override;
    int32_t queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) override;

    // Our client's full name once connected ("" before); the server's period in frames.
    std::string clientName() const;
    uint32_t periodFrames() const;
    uint32_t sampleRate() const;

private:
    bool ensureClient();
    static int process(jack_nframes_t nframes, void* arg);
    static void shutdown(void* arg);
    void processSlot(DeviceSlot& slot, jack_nframes_t nframes, jack_nframes_t frameTime);
    void waitCycles();

    std::string name_;
    jack_client_t* client_ = nullptr;
    static constexpr std::size_t kMaxDevices = 64;
    std::array<std::atomic<DeviceSlot*>, kMaxDevices> active_{};
    std::atomic<uint64_t> cycles_{0};
    std::atomic<bool> dead_{false};
    uint32_t rate_ = 48000;
    int serial_ = 0;
};

} // namespace midikit::jack
