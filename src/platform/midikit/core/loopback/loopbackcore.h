#pragma once
// An in-process core back-end for tests and the simulated box: virtual sources and
// destinations with any name, model and connection IDs, delivered through the Qt event loop
// like the real service (a queued call per packet list, in order).
//
//   midikit::loopback::CoreLoopbackGuard lb;           // installs itself for new clients
//   auto src = lb->addSource("Port 1", "Box");        // a source the program can connect
//   auto dst = lb->addDestination("Port 1", "Box");   // dst->received collects what is sent
//   src->send({0xF0, 0x7E, ..., 0xF7});               // one packet list of one packet
//   dst->disconnect();                                // a patchbay removes its connections
//   src->remove();                                    // the box is unplugged

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/midikit/core/coreservice.h"

namespace midikit::loopback {

class LoopbackCore;
class LoopbackSession;

class VirtualEndpoint {
  public:
    virtual ~VirtualEndpoint() = default;
    uint32_t ref() const { return info_.ref; }
    int32_t uniqueId() const { return uniqueId_; }
    void setName(std::optional<std::string> name) { info_.name = std::move(name); }
    void setModel(std::optional<std::string> model) { info_.model = std::move(model); }
    // The connection property as raw bytes (absent with nullopt) ...
    void setConnectionData(std::optional<std::vector<uint8_t>> data) {
        info_.connectionIds = std::move(data);
    }
    // ... or as IDs, stored the way FindObjectByUniqueID expects them back.
    void setConnectedIds(const std::vector<int32_t>& ids);
    // The endpoint vanishes: it leaves the listing, sends to it fail, its data stop, and every
    // client is told.
    void remove();
    // Every connection of a client's port to the endpoint is removed (by another program), and
    // the clients concerned are told.
    void disconnect();
    bool removed() const { return removed_; }
    const ObjectInfo& info() const { return info_; }

  protected:
    ObjectInfo info_;
    int32_t uniqueId_ = 0;
    bool removed_ = false;
    LoopbackCore* core_ = nullptr;
    friend class LoopbackCore;
};

class VirtualSource : public VirtualEndpoint {
  public:
    // One packet list holding one packet / the given packets, to every connected input port.
    void send(std::vector<uint8_t> bytes) { sendPackets({std::move(bytes)}); }
    void sendPackets(Packets packets);
};

class VirtualDestination : public VirtualEndpoint {
  public:
    std::vector<std::vector<uint8_t>> received; // every message or packet, in order
    std::function<void(const std::vector<uint8_t>&)> onReceive;
    // A device's port, as a kernel client shows it: what is sent to it while no output port has
    // taken it as its destination is dropped without an error.
    bool device = false;
    std::vector<uint32_t> subscribers; // the output ports that took it, in order
};

class LoopbackCore : public CoreService, public std::enable_shared_from_this<LoopbackCore> {
  public:
    std::shared_ptr<VirtualSource> addSource(std::string name,
                                             std::optional<std::string> model = std::nullopt);
    std::shared_ptr<VirtualDestination>
    addDestination(std::string name, std::optional<std::string> model = std::nullopt);
    // An object (a device) that connection IDs may name; FindObjectByUniqueID finds it.
    void addObject(int32_t uniqueId, std::optional<std::string> name);

    // Faults to inject: no client at all, a port that is not made, a connection refused.
    int32_t clientError = 0;
    int32_t portError = 0;
    int32_t connectError = 0;
    int clientsOpened = 0;

    std::shared_ptr<CoreSession> openClient(const std::string& name, int32_t& err) override;
    // Every open client stops hearing the service, as when its descriptor fails.
    void loseService(int32_t error);

    // Service internals used by the sessions.
    std::vector<ObjectInfo> endpoints(bool sources) const;
    std::optional<ObjectInfo> findObject(int32_t uniqueId) const;
    VirtualSource* source(uint32_t ref) const;
    VirtualDestination* destination(uint32_t ref) const;
    uint32_t nextRef() { return ++lastRef_; }
    void unsubscribeAll(uint32_t outPort);
    void deliver(VirtualDestination& dst, std::vector<uint8_t> bytes);
    // The clients still open.
    std::vector<std::shared_ptr<LoopbackSession>> sessions() const;

  private:
    std::vector<std::shared_ptr<VirtualSource>> sources_;
    std::vector<std::shared_ptr<VirtualDestination>> destinations_;
    std::map<int32_t, std::optional<std::string>> objects_;
    std::vector<std::weak_ptr<LoopbackSession>> sessions_;
    uint32_t lastRef_ = 0;
    int32_t lastUniqueId_ = 0x10000;
    friend class VirtualSource;
};

// Installs a fresh loopback as the core back-end; puts the previous one back on leaving.
class CoreLoopbackGuard {
  public:
    CoreLoopbackGuard();
    ~CoreLoopbackGuard();
    CoreLoopbackGuard(const CoreLoopbackGuard&) = delete;
    CoreLoopbackGuard& operator=(const CoreLoopbackGuard&) = delete;
    LoopbackCore* operator->() const { return core.get(); }
    LoopbackCore& operator*() const { return *core; }
    std::shared_ptr<LoopbackCore> core;

  private:
    std::shared_ptr<CoreService> previous_;
};

} // namespace midikit::loopback
