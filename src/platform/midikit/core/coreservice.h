#pragma once
// What a core back-end (ALSA sequencer, loopback) gives the CoreMIDI-style classes.
// All calls come from the Qt main thread; PacketHandler is called there too.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/midikit/core/corekit.h"

namespace midikit {

using Packets = std::vector<std::vector<uint8_t>>;
using PacketHandler = std::function<void(uint32_t source, Packets packets)>;

// Received data a back-end had to drop: whole system-exclusive messages (too long, cut short,
// or damaged by an overrun) and overruns of the input queue. Written by receiving threads.
struct CoreLosses {
    std::atomic<int32_t> data{0};
    std::atomic<int32_t> events{0};
};

// One open client. Objects that came from it may outlive it; once closed it lists nothing,
// makes nothing and sends nothing.
class CoreSession {
  public:
    virtual ~CoreSession() = default;
    virtual uint32_t handle() const = 0;
    // Ends the client: its ports go, and with them every connection and subscription.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // A new port; its reference, or 0 with err set. onRead gets the data of every source
    // connected to an input port.
    virtual uint32_t createPort(const std::string& name, bool input, PacketHandler onRead,
                                int32_t& err) = 0;
    virtual std::vector<ObjectInfo> endpoints(bool sources) = 0;
    virtual std::optional<ObjectInfo> findObject(int32_t uniqueId) = 0;
    virtual int32_t connectSource(uint32_t inPort, uint32_t source) = 0;
    // The output port takes the destination as its own: a device's port hears only the ports
    // that did so.
    virtual int32_t connectDestination(uint32_t outPort, uint32_t destination) = 0;
    virtual int32_t disconnectDestination(uint32_t outPort, uint32_t destination) = 0;
    // One message (or packet) to a destination, from the given port (0: the client's first
    // output port, or whatever the back-end sends system-exclusive data from).
    virtual int32_t send(uint32_t port, uint32_t destination, std::span<const uint8_t> bytes) = 0;
};

class CoreService {
  public:
    virtual ~CoreService() = default;
    // nullptr with err set when no client can be made.
    virtual std::shared_ptr<CoreSession> openClient(const std::string& name, int32_t& err) = 0;
    // What every client of this service lost so far.
    const std::shared_ptr<CoreLosses>& losses() const { return losses_; }

  protected:
    std::shared_ptr<CoreLosses> losses_ = std::make_shared<CoreLosses>();
};

} // namespace midikit
