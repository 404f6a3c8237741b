#pragma once
// What a core back-end (ALSA sequencer, loopback) gives the CoreMIDI-style classes.
// All calls come from the Qt main thread; PacketHandler and NoticeHandler are called there too,
// in the order the service delivered data and announcements.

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

// What the service announced about the endpoints a client uses. A back-end raises each at most
// once per connection; an endpoint that goes is told whether or not anything was connected to
// it, since a client may still name it (a destination chosen before a refresh).
struct CoreNotice {
    enum Kind {
        EndpointGone,   // a source or destination went away (its client quit, a device unplugged)
        ConnectionGone, // a connection of one of the client's ports to an endpoint was removed
        ServiceLost,    // the client no longer hears the service; it sends nothing more
    } kind;
    uint32_t endpoint = 0; // EndpointGone, ConnectionGone: the other side's reference
    uint32_t port = 0;     // ConnectionGone: the client's own port
    int32_t error = 0;     // ServiceLost: the system's error number, 0 when none is known
};
using NoticeHandler = std::function<void(const CoreNotice&)>;

// Received data a back-end had to drop: whole system-exclusive messages (too long, cut short,
// damaged by an overrun, or more than may wait for the main thread) in data, other messages
// and overruns of the input queue in events. gaps counts the times an input port may have
// missed what a connected source sent: an overrun of the input queue, or a message dropped for
// lack of room. Written by receiving threads.
struct CoreLosses {
    std::atomic<int32_t> data{0};
    std::atomic<int32_t> events{0};
    std::atomic<uint64_t> gaps{0};
    // One dropped message, counted by its kind.
    void drop(const std::vector<uint8_t>& message) {
        ++(!message.empty() && message[0] == 0xF0 ? data : events);
        ++gaps;
    }
};

// One open client. Objects that came from it may outlive it; once closed it lists nothing,
// makes nothing and sends nothing.
class CoreSession {
  public:
    virtual ~CoreSession() = default;
    virtual uint32_t handle() const = 0;
    // Ends the client: its ports go, and with them every connection and subscription. Returns
    // within a bound whatever its sources keep sending.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Where the client's notices go (none until set).
    virtual void setNoticeHandler(NoticeHandler onNotice) = 0;
    // A new port; its reference, or 0 with err set. onRead gets the data of every source
    // connected to an input port.
    virtual uint32_t createPort(const std::string& name, bool input, PacketHandler onRead,
                                int32_t& err) = 0;
    virtual std::vector<ObjectInfo> endpoints(bool sources) = 0;
    // The endpoint as the service has it now, found by its model and name: at its own
    // reference while that still names it, else wherever such an endpoint is now (a device
    // plugged in again, a program started again). Nothing when there is none.
    virtual std::optional<ObjectInfo> locate(const ObjectInfo& endpoint, bool source) = 0;
    virtual std::optional<ObjectInfo> findObject(int32_t uniqueId) = 0;
    // From then on the source's data reach the input port. An input port takes only what comes
    // through such a connection: other programs may write to it too, and that is not its
    // sources' traffic.
    virtual int32_t connectSource(uint32_t inPort, uint32_t source) = 0;
    virtual int32_t disconnectSource(uint32_t inPort, uint32_t source) = 0;
    // The output port takes the destination as its own: a device's port hears only the ports
    // that did so. Until it lets the destination go, a send from the port to it is refused with
    // kCoreNoConnection once that connection has been removed.
    virtual int32_t connectDestination(uint32_t outPort, uint32_t destination) = 0;
    virtual int32_t disconnectDestination(uint32_t outPort, uint32_t destination) = 0;
    // Which incarnation of the destination the output port's connection reaches: the same number
    // while that port lives, across the connection being let go and made again, and another
    // once the port went, even when a newcomer holds its reference and names. 0 without a
    // connection. Numbers are never reused, by any client.
    virtual uint64_t identity(uint32_t outPort, uint32_t destination) = 0;
    // True once the port of an identity went, or may have gone unheard (the client missed
    // announcements, or lost the service); false for 0.
    virtual bool wentAway(uint64_t identity) = 0;
    // The other programs' ports subscribed to write to the destination, with their names and
    // models: what they send reaches it among what this client sends. None of this client's.
    virtual std::vector<ObjectInfo> otherWriters(uint32_t /*destination*/) { return {}; }
    // One message (or packet) to a destination, from the given port (0: the client's first
    // output port, or whatever the back-end sends system-exclusive data from). A destination
    // whose reference now names another endpoint (another program took its place) is refused
    // with kCoreUnknownEndpoint.
    virtual int32_t send(uint32_t port, const ObjectInfo& destination,
                         std::span<const uint8_t> bytes) = 0;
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
