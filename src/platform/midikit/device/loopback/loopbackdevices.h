#pragma once
// An in-process device back-end for tests and the simulated box.
//
//   midikit::loopback::DeviceLoopbackGuard lb;    // installs itself for new WindowsMidiKit objects
//   auto in  = lb->addInput("box:out");           // a device the program can open as input
//   auto out = lb->addOutput("box:in");           // out->received collects what the program sends
//   in->send({0x90, 0x3C, 0x7F});                 // queued like a device would; raised by Idle
//
// Data a virtual input sends go through the same per-device ring as real devices, so a small
// BufferSize overflows the same way. What the program sends reaches a virtual output through
// the Qt event loop (a queued call per message, in order).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/midikit/device/deviceservice.h"

namespace midikit::loopback {

class LoopbackDevices;

class VirtualDevice {
  public:
    const std::string& name() const { return name_; }
    // The device vanishes: it leaves the listing, sends to it fail, its data stop.
    void remove() { removed_ = true; }
    bool removed() const { return removed_; }
    // What the program's devices see as the peer's identity; new on each loss of the service.
    uint64_t identity() const { return identity_; }

  protected:
    std::string name_;
    bool removed_ = false;
    uint64_t identity_ = 0;
    LoopbackDevices* owner_ = nullptr;
    friend class LoopbackDevices;
};

// What the program lists as an input device: data sent here reach the program.
class VirtualInputDevice : public VirtualDevice {
  public:
    // One event of the device, as a JACK event would be (a message, or a piece of one).
    void send(const std::vector<uint8_t>& bytes);
    int connections() const;
};

// What the program lists as an output device.
class VirtualOutputDevice : public VirtualDevice {
  public:
    std::vector<std::vector<uint8_t>> received;
    std::function<void(const std::vector<uint8_t>&)> onReceive;
};

class LoopbackDevices : public DeviceService, public std::enable_shared_from_this<LoopbackDevices> {
  public:
    std::shared_ptr<VirtualInputDevice> addInput(std::string name);
    std::shared_ptr<VirtualOutputDevice> addOutput(std::string name);
    // Fault to inject: the next connect() fails with this number (then it is cleared).
    int32_t connectError = 0;
    // Likewise for the next start of an input device.
    int32_t startError = 0;
    uint32_t timeMs = 0; // the time stamp given to received events
    // The process cycle given to received events and hand-overs, as a server that runs in
    // cycles tells it; none by default.
    std::optional<uint32_t> cycle;
    // What xruns() and lateCycles() report, as a server would count them.
    int32_t xrunCount = 0, lateCycleCount = 0;
    // While set, an open is answered only by finishOpens(), as by a server that takes its time.
    bool deferOpens = false;
    // Answers the opens under way: each fails with `error`, or with 0 connects.
    void finishOpens(int32_t error);
    // The service goes away (or stops answering): the open devices close as on a real loss,
    // and the next Idle tells the object that runs it first.
    void fail(ServiceLoss why);

    int32_t list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) override;
    int32_t connect(DeviceSlot& slot) override;
    void disconnect(DeviceSlot& slot) override;
    int32_t queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) override;
    int32_t start(DeviceSlot& slot) override;
    int32_t xruns() const override { return xrunCount; }
    int32_t lateCycles() const override { return lateCycleCount; }
    bool peerGone(uint64_t identity) const override;

  private:
    int32_t attachSlot(DeviceSlot& slot);
    std::vector<std::weak_ptr<DeviceSlot>> deferred_;
    std::vector<std::shared_ptr<VirtualInputDevice>> inputs_;
    std::vector<std::shared_ptr<VirtualOutputDevice>> outputs_;
    std::vector<std::pair<VirtualInputDevice*, DeviceSlot*>> attachedIn_;
    std::vector<std::pair<VirtualOutputDevice*, DeviceSlot*>> attachedOut_;
    friend class VirtualInputDevice;
};

// Installs a fresh device loopback; puts the previous back-end back on leaving.
class DeviceLoopbackGuard {
  public:
    DeviceLoopbackGuard();
    ~DeviceLoopbackGuard();
    DeviceLoopbackGuard(const DeviceLoopbackGuard&) = delete;
    DeviceLoopbackGuard& operator=(const DeviceLoopbackGuard&) = delete;
    LoopbackDevices* operator->() const { return devices.get(); }
    LoopbackDevices& operator*() const { return *devices; }
    std::shared_ptr<LoopbackDevices> devices;

  private:
    std::shared_ptr<DeviceService> previous_;
};

} // namespace midikit::loopback
