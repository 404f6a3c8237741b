/*
 * The loopback back-end keeps its virtual sources, destinations and extra objects in LoopbackCore
 * and hands out LoopbackSession clients, which it tracks by weak pointer. A test drives the core:
 * VirtualSource::sendPackets passes packets to each session's fromSource, which queues them for
 * the connected input ports, and a session's send queues bytes into a destination's received list
 * and onReceive. Removing or disconnecting an endpoint, or loseService, becomes a CoreNotice that
 * is queued to each open session behind the data already posted. The fields clientError, portError
 * and connectError make opening a client, creating a port or connecting fail. CoreLoopbackGuard
 * installs the core in state() for its lifetime and then restores the previous one.
 */
#include "platform/midikit/core/loopback/loopbackcore.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <cstring>
#include <set>

#include "platform/midikit/kit.h"

namespace midikit::loopback {

namespace {
// Queued onto the Qt main thread, as the real service's thread would.
template <typename F> void post(F&& f) {
    // With a queued connection the call runs only once the event loop processes it. A test must
    // therefore spin events before it sees received data or notices.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<F>(f),
                              Qt::QueuedConnection);
}
} // namespace

// One client of the loopback core. Its port references come from the core's shared counter, so a
// port never has the same reference as an endpoint or another session's port.
class LoopbackSession : public CoreSession, public std::enable_shared_from_this<LoopbackSession> {
  public:
    LoopbackSession(std::shared_ptr<LoopbackCore> core, uint32_t ref)
        : core_(std::move(core)), ref_(ref) {}
    // Closing on destruction removes the session's output ports from every destination's
    // subscribers. A device destination then hears nothing from a dropped session.
    ~LoopbackSession() override { close(); }
    uint32_t handle() const override { return ref_; }
    bool isOpen() const override { return open_; }
    void setNoticeHandler(NoticeHandler onNotice) override { onNotice_ = std::move(onNotice); }

    // onNotice_ is cleared and open_ is set false before anything else. Notices already queued
    // then find a closed session and are dropped. Input ports simply vanish, so queued reads look
    // them up and find nothing.
    void close() override {
        if (!open_) return;
        open_ = false;
        onNotice_ = nullptr;
        for (auto& [ref, port] : ports_)
            if (!port.input) core_->unsubscribeAll(ref);
        ports_.clear();
        taken_.clear();
    }

    // The name is ignored. portError is checked only after open_, so a closed session reports
    // kCoreNoClient even when a port error is set.
    uint32_t createPort(const std::string&, bool input, PacketHandler onRead,
                        int32_t& err) override {
        if (!open_) {
            err = kCoreNoClient;
            return 0;
        }
        if (core_->portError) {
            err = core_->portError;
            return 0;
        }
        uint32_t ref = core_->nextRef();
        ports_[ref] = Port{input, std::move(onRead), {}};
        return ref;
    }
    // After lose() the session is still open but lists nothing, finds nothing and, in locate,
    // finds nothing.
    std::vector<ObjectInfo> endpoints(bool sources) override {
        return usable() ? core_->endpoints(sources) : std::vector<ObjectInfo>{};
    }
    std::optional<ObjectInfo> findObject(int32_t id) override {
        return usable() ? core_->findObject(id) : std::nullopt;
    }

    std::optional<ObjectInfo> locate(const ObjectInfo& endpoint, bool source) override {
        if (!usable()) return std::nullopt;
        // References are never reused here: an endpoint still listed is still itself.
        const VirtualEndpoint* at =
            source ? static_cast<const VirtualEndpoint*>(core_->source(endpoint.ref))
                   : core_->destination(endpoint.ref);
        // The fallback takes the first listed endpoint whose optional name and model both compare
        // equal. A source "Synth"/no model that came back as ref 12 is found at 12.
        if (at && !at->removed()) return at->info();
        for (auto& info : core_->endpoints(source))
            if (info.name == endpoint.name && info.model == endpoint.model) return info;
        return std::nullopt;
    }

    // A repeated connect leaves the subscriber list unchanged. taken_ remembers the connection so
    // that send can refuse it once disconnect() has removed the subscription.
    int32_t connectDestination(uint32_t outPort, uint32_t destination) override {
        auto* dst = outputAndDestination(outPort, destination);
        if (!dst) return lastError_;
        if (core_->connectError) return core_->connectError;
        if (std::find(dst->subscribers.begin(), dst->subscribers.end(), outPort) ==
            dst->subscribers.end())
            dst->subscribers.push_back(outPort);
        taken_.insert({outPort, destination});
        return 0;
    }

    int32_t disconnectDestination(uint32_t outPort, uint32_t destination) override {
        // taken_ is erased before any check, so even a failed disconnect stops later sends from
        // getting kCoreNoConnection.
        taken_.erase({outPort, destination});
        auto* dst = outputAndDestination(outPort, destination);
        if (!dst) return lastError_;
        if (std::erase(dst->subscribers, outPort) == 0) return kCoreUnknownEndpoint;
        return 0;
    }

    // The checks run in this order: no client, then bad or output port, then connectError, then a
    // missing or removed source.
    int32_t connectSource(uint32_t inPort, uint32_t source) override {
        auto it = ports_.find(inPort);
        if (!usable()) return kCoreNoClient;
        if (it == ports_.end() || !it->second.input) return kCoreBadPort;
        if (core_->connectError) return core_->connectError;
        auto* src = core_->source(source);
        if (!src || src->removed()) return kCoreUnknownEndpoint;
        // As the service does: connecting a connected source again changes nothing.
        if (std::find(it->second.sources.begin(), it->second.sources.end(), source) ==
            it->second.sources.end())
            it->second.sources.push_back(source);
        return 0;
    }

    int32_t disconnectSource(uint32_t inPort, uint32_t source) override {
        auto it = ports_.find(inPort);
        if (!usable()) return kCoreNoClient;
        if (it == ports_.end() || !it->second.input) return kCoreBadPort;
        // The source's existence is not checked here. Only its presence in the port's list decides
        // between 0 and kCoreUnknownEndpoint.
        return std::erase(it->second.sources, source) ? 0 : kCoreUnknownEndpoint;
    }

    // References are never reused here, so an endpoint's unique ID names its one incarnation.
    uint64_t identity(uint32_t outPort, uint32_t destination) override {
        // The result is the destination's unique ID, or 0 when the port is not subscribed or the
        // destination was removed.
        if (!usable() || !connected(outPort, destination)) return 0;
        const auto* dst = core_->destination(destination);
        return dst && !dst->removed() ? static_cast<uint64_t>(dst->uniqueId()) : 0;
    }

    // The result is true unless a listed, unremoved destination carries that unique ID. For
    // example, identity 7 whose destination was removed drops out of endpoints(false), so the
    // result is true. After lose() every nonzero identity counts as gone.
    bool wentAway(uint64_t identity) override {
        if (identity == 0) return false;
        if (!usable()) return true;
        for (const auto& e : core_->endpoints(false))
            if (auto* d = core_->destination(e.ref); d && uint64_t(d->uniqueId()) == identity)
                return false;
        return true;
    }

    int32_t send(uint32_t port, const ObjectInfo& destination,
                 std::span<const uint8_t> bytes) override {
        if (!usable()) return kCoreNoClient;
        // Port 0 is allowed: it stands for the first output port, or 0 when the session has none.
        if (port && !ports_.count(port)) return kCoreBadPort;
        if (bytes.empty()) return kCoreBadParam;
        if (bytes.size() > kMaxSysex) return kCoreTooLong;
        auto* dst = core_->destination(destination.ref);
        if (!dst || dst->removed()) return kCoreUnknownEndpoint;
        const uint32_t from = port ? port : firstOutput();
        // The send is refused only when this port had taken the destination and is no longer among
        // its subscribers, as after VirtualEndpoint::disconnect.
        if (taken_.count({from, destination.ref}) &&
            std::find(dst->subscribers.begin(), dst->subscribers.end(), from) ==
                dst->subscribers.end())
            return kCoreNoConnection;
        // Without a port of the session as its subscriber, a device hears nothing.
        if (dst->device && std::none_of(dst->subscribers.begin(), dst->subscribers.end(),
                                        [this](uint32_t p) { return ports_.count(p) > 0; }))
            return 0;
        // The bytes are copied, so the caller's span need not outlive the call.
        core_->deliver(*dst, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return 0;
    }

    // Every input port connected to the source gets the list, once.
    void fromSource(uint32_t source, const Packets& packets) {
        for (auto& [ref, port] : ports_) {
            for (uint32_t s : port.sources) {
                if (s != source) continue;
                // A weak pointer keeps a queued delivery from extending the session's life. The
                // port is looked up again when the delivery runs, so a session closed or dropped
                // meanwhile receives nothing. break stops after the first match, so each port gets
                // the list once.
                std::weak_ptr<LoopbackSession> weak = shared_from_this();
                post([weak, ref = ref, source, packets] {
                    auto self = weak.lock();
                    if (!self) return;
                    auto it = self->ports_.find(ref);
                    if (it != self->ports_.end() && it->second.onRead)
                        it->second.onRead(source, packets);
                });
                break;
            }
        }
    }

    // The service's side of an endpoint's removal and of a lost connection.
    void endpointGone(uint32_t endpoint) { notice({CoreNotice::EndpointGone, endpoint, 0, 0}); }
    // Only the ports that actually had the source get a ConnectionGone, one for each such port.
    void sourceDisconnected(uint32_t source) {
        for (auto& [ref, port] : ports_)
            if (std::erase(port.sources, source))
                notice({CoreNotice::ConnectionGone, source, ref, 0});
    }
    // outPorts holds the subscribers of every session. Each session tells only its own ports.
    void destinationDisconnected(uint32_t destination, const std::vector<uint32_t>& outPorts) {
        for (uint32_t p : outPorts)
            if (ports_.count(p)) notice({CoreNotice::ConnectionGone, destination, p, 0});
    }
    // The notice is raised once per session. The session stays open, so the ServiceLost notice is
    // still delivered even though usable() is now false.
    void lose(int32_t error) {
        if (!open_ || lost_) return;
        lost_ = true;
        notice({CoreNotice::ServiceLost, 0, 0, error});
    }

  private:
    bool usable() const { return open_ && !lost_; }

    // Queued behind the data already on its way, as the real service's announcements are; a
    // connection made again meanwhile is not told gone.
    void notice(CoreNotice n) {
        std::weak_ptr<LoopbackSession> weak = shared_from_this();
        post([weak, n] {
            auto self = weak.lock();
            if (!self || !self->open_ || !self->onNotice_) return;
            // The connection is checked when the notice runs, not when it was raised. A connection
            // made again in between stays quiet.
            if (n.kind == CoreNotice::ConnectionGone && self->connected(n.port, n.endpoint)) return;
            // The handler is copied before the call, so the handler may replace or clear onNotice_
            // (for instance by closing) without destroying the function that is running.
            const NoticeHandler h = self->onNotice_;
            h(n);
        });
    }

    // An input port is checked against its own source list, and an output port against the
    // destination's subscribers.
    bool connected(uint32_t port, uint32_t endpoint) const {
        auto it = ports_.find(port);
        if (it == ports_.end()) return false;
        if (it->second.input)
            return std::find(it->second.sources.begin(), it->second.sources.end(), endpoint) !=
                   it->second.sources.end();
        auto* dst = core_->destination(endpoint);
        return dst && std::find(dst->subscribers.begin(), dst->subscribers.end(), port) !=
                          dst->subscribers.end();
    }

    // The result is the lowest output-port reference, since std::map iterates in key order, or 0
    // without one.
    uint32_t firstOutput() const {
        for (auto& [ref, port] : ports_)
            if (!port.input) return ref;
        return 0;
    }

    // lastError_ tells the caller why the result is nullptr: kCoreNoClient, kCoreBadPort for a
    // missing or input port, or kCoreUnknownEndpoint.
    VirtualDestination* outputAndDestination(uint32_t outPort, uint32_t destination) {
        auto it = ports_.find(outPort);
        lastError_ = !usable() ? kCoreNoClient : kCoreBadPort;
        if (!usable() || it == ports_.end() || it->second.input) return nullptr;
        auto* dst = core_->destination(destination);
        lastError_ = kCoreUnknownEndpoint;
        return dst && !dst->removed() ? dst : nullptr;
    }

    struct Port {
        bool input;
        PacketHandler onRead;
        // This list is used only for input ports and holds each source at most once.
        std::vector<uint32_t> sources;
    };
    std::shared_ptr<LoopbackCore> core_;
    uint32_t ref_;
    bool open_ = true;
    // lost_ is set by lose(). open_ is cleared only by close().
    bool lost_ = false;
    int32_t lastError_ = 0;
    std::map<uint32_t, Port> ports_;
    // The destinations the output ports took, by (port, destination).
    std::set<std::pair<uint32_t, uint32_t>> taken_;
    NoticeHandler onNotice_;
};

// Expired sessions stay in sessions_ until the next openClient prunes them. Closed ones are
// skipped here.
std::vector<std::shared_ptr<LoopbackSession>> LoopbackCore::sessions() const {
    std::vector<std::shared_ptr<LoopbackSession>> out;
    for (auto& w : sessions_)
        if (auto s = w.lock(); s && s->isOpen()) out.push_back(std::move(s));
    return out;
}

// Removal is idempotent. Each open session is told EndpointGone whether or not it used the
// endpoint, and the endpoint then drops out of listings and lookups.
void VirtualEndpoint::remove() {
    if (removed_) return;
    removed_ = true;
    if (!core_) return;
    if (auto* d = dynamic_cast<VirtualDestination*>(this)) d->subscribers.clear();
    for (auto& s : core_->sessions())
        s->endpointGone(info_.ref);
}

void VirtualEndpoint::disconnect() {
    if (!core_) return;
    if (auto* d = dynamic_cast<VirtualDestination*>(this)) {
        // The vector's state after a move is unspecified, so it is cleared explicitly. Unlike
        // remove(), the endpoint stays listed.
        const std::vector<uint32_t> subscribers = std::move(d->subscribers);
        d->subscribers.clear();
        for (auto& s : core_->sessions())
            s->destinationDisconnected(info_.ref, subscribers);
    } else {
        for (auto& s : core_->sessions())
            s->sourceDisconnected(info_.ref);
    }
}

void LoopbackCore::loseService(int32_t error) {
    for (auto& s : sessions())
        s->lose(error);
}

// Output ports are removed from the subscriber lists of every destination, removed ones included.
void LoopbackCore::unsubscribeAll(uint32_t outPort) {
    for (auto& d : destinations_)
        std::erase(d->subscribers, outPort);
}

void VirtualEndpoint::setConnectedIds(const std::vector<int32_t>& ids) {
    // The IDs are copied in native byte order. For example, ids {5, 9} give 8 bytes, and an int32
    // read at offsets 0 and 4 gives 5 and 9 back.
    std::vector<uint8_t> data(ids.size() * 4);
    if (!ids.empty()) std::memcpy(data.data(), ids.data(), data.size());
    info_.connectionIds = std::move(data);
}

void VirtualSource::sendPackets(Packets packets) {
    if (removed_ || !core_) return;
    // Closed sessions are also in sessions_, but they have no ports, so they pass nothing on.
    for (auto& w : core_->sessions_)
        if (auto s = w.lock()) s->fromSource(info_.ref, packets);
}

std::shared_ptr<VirtualSource> LoopbackCore::addSource(std::string name,
                                                       std::optional<std::string> model) {
    auto s = std::make_shared<VirtualSource>();
    // The reference and the unique ID come from separate counters. Neither is reused, which is
    // what locate and identity rely on.
    s->info_.ref = nextRef();
    s->info_.name = std::move(name);
    s->info_.model = std::move(model);
    s->uniqueId_ = ++lastUniqueId_;
    s->core_ = this;
    sources_.push_back(s);
    return s;
}

std::shared_ptr<VirtualDestination> LoopbackCore::addDestination(std::string name,
                                                                 std::optional<std::string> model) {
    auto d = std::make_shared<VirtualDestination>();
    d->info_.ref = nextRef();
    d->info_.name = std::move(name);
    d->info_.model = std::move(model);
    d->uniqueId_ = ++lastUniqueId_;
    d->core_ = this;
    destinations_.push_back(d);
    return d;
}

void LoopbackCore::addObject(int32_t uniqueId, std::optional<std::string> name) {
    // findObject checks these entries first and reports the unique ID as the reference.
    objects_[uniqueId] = std::move(name);
}

std::shared_ptr<CoreSession> LoopbackCore::openClient(const std::string&, int32_t& err) {
    if (clientError) {
        err = clientError;
        return nullptr;
    }
    ++clientsOpened;
    // Each session holds the core by shared pointer, so the core lives at least as long as any of
    // its sessions.
    auto s = std::make_shared<LoopbackSession>(shared_from_this(), nextRef());
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(s);
    return s;
}

std::vector<ObjectInfo> LoopbackCore::endpoints(bool sources) const {
    std::vector<ObjectInfo> out;
    if (sources) {
        for (auto& s : sources_)
            if (!s->removed()) out.push_back(s->info());
    } else {
        for (auto& d : destinations_)
            if (!d->removed()) out.push_back(d->info());
    }
    return out;
}

std::optional<ObjectInfo> LoopbackCore::findObject(int32_t uniqueId) const {
    if (auto it = objects_.find(uniqueId); it != objects_.end()) {
        ObjectInfo info;
        info.ref = static_cast<uint32_t>(uniqueId);
        info.name = it->second;
        return info;
    }
    for (auto& s : sources_)
        if (s->uniqueId() == uniqueId && !s->removed()) return s->info();
    for (auto& d : destinations_)
        if (d->uniqueId() == uniqueId && !d->removed()) return d->info();
    return std::nullopt;
}

// Removed endpoints are found here too. Callers check removed() themselves.
VirtualSource* LoopbackCore::source(uint32_t ref) const {
    for (auto& s : sources_)
        if (s->ref() == ref) return s.get();
    return nullptr;
}

VirtualDestination* LoopbackCore::destination(uint32_t ref) const {
    for (auto& d : destinations_)
        if (d->ref() == ref) return d.get();
    return nullptr;
}

// The destination is looked up again when the delivery runs, so one removed meanwhile gets
// nothing. received is filled before onReceive is called.
void LoopbackCore::deliver(VirtualDestination& dst, std::vector<uint8_t> bytes) {
    std::weak_ptr<LoopbackCore> weak = shared_from_this();
    uint32_t ref = dst.ref();
    post([weak, ref, bytes = std::move(bytes)] {
        auto self = weak.lock();
        if (!self) return;
        auto* d = self->destination(ref);
        if (!d || d->removed()) return;
        d->received.push_back(bytes);
        if (d->onReceive) d->onReceive(bytes);
    });
}

// The core replaces state().core for the guard's scope, and the destructor puts the previous
// back-end back.
CoreLoopbackGuard::CoreLoopbackGuard()
    : core(std::make_shared<LoopbackCore>()), previous_(state().core) {
    state().core = core;
}

CoreLoopbackGuard::~CoreLoopbackGuard() {
    state().core = previous_;
}

} // namespace midikit::loopback
