#include "platform/midikit/device/jack/jackdevices.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/midikit/core/corekit.h"
#include "platform/midikit/device/jack/jackfence.h"
#include "platform/midikit/device/jack/jackidentity.h"
#include "platform/midikit/device/jack/jackloop.h"
#include "platform/midikit/device/jack/jacksession.h"

namespace midikit::jack {

bool serverRunning(std::chrono::milliseconds limit) {
    auto up = std::make_shared<std::atomic<bool>>(false);
    Worker probe;
    const bool answered = probe.call(
        [up] {
            if (jack_client_t* c = openQuietly("quorelprobe")) {
                jack_client_close(c);
                up->store(true);
            }
        },
        limit);
    return answered && up->load();
}

JackDevices::JackDevices(std::string clientName, std::chrono::milliseconds serverLimit)
    : name_(std::move(clientName)), limit_(serverLimit) {}

JackDevices::~JackDevices() {
    if (!session_) return;
    // The closes posted last (the device objects went just before) give what was queued its
    // chance while the callback still runs; the client's close follows. Both within one bound.
    const auto deadline = Clock::now() + limit_;
    if (!session_->worker.stuck(limit_)) session_->worker.call([] {}, limit_);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    dropSession(std::max(left, std::chrono::milliseconds(1)));
}

bool JackDevices::cyclesStopped(Session& s) {
    const auto now = Clock::now();
    bool open = false;
    for (auto& p : s.ports)
        if (p && live(*p->slot)) open = true;
    const uint64_t g = s.gate.load();
    // Counted only while a device is open; in freewheel a cycle may take as long as the
    // program that runs the server wants.
    if (!open || s.freewheeling.load() || g != s.seenGate) {
        s.seenGate = g;
        s.seenAt = now;
        return false;
    }
    return now - s.seenAt >= limit_;
}

void JackDevices::postRecheck(Session& s) {
    std::vector<std::shared_ptr<JackPort>> ports;
    // An open under way is looked at too, after it: the worker runs one job at a time.
    for (auto& p : s.ports)
        if (p && !p->detached.load()) ports.push_back(p);
    s.lastRecheck = Clock::now();
    if (ports.empty()) return;
    std::shared_ptr<Session> keep = session_;
    s.worker.post([keep, ports = std::move(ports)] {
        for (auto& p : ports)
            check(*keep, *p);
        keep->signal();
    });
}

void JackDevices::checkService() {
    if (!session_) return;
    Session& s = *session_;
    if (!keepServer(s)) return;
    if (!s.made.load()) return;
    const PortsSeen seen = reviewPorts(s);
    if (!s.client.load()) {
        endWithoutServer(seen.ports);
        return;
    }
    recheckAfterChange(s, seen.held);
}

bool JackDevices::keepServer(Session& s) {
    if (s.gone.load()) {
        serverLost(ServiceLoss::Gone);
        return false;
    }
    if (s.worker.stuck(limit_) || cyclesStopped(s)) {
        serverLost(ServiceLoss::NotAnswering);
        return false;
    }
    return true;
}

JackDevices::PortsSeen JackDevices::reviewPorts(Session& s) {
    PortsSeen seen;
    for (auto& p : s.ports) {
        if (!p) continue;
        const int32_t result = p->result.load();
        reportOpen(*p, result);
        if (dropFailedOpen(s, p, result) || retireDetached(s, p)) continue;
        seen.ports = true;
        notePeerGone(s, *p, result);
        if (takeDownForPeer(s, p)) continue;
        if (holdsQueued(s, *p)) seen.held = true;
    }
    return seen;
}

void JackDevices::reportOpen(JackPort& p, int32_t result) {
    DeviceSlot& slot = *p.slot;
    if (result != JackPort::kPending && slot.state == SlotState::Opening) {
        if (result == 0) slot.peerIdentity = p.identity.load();
        opened(slot, result);
    }
}

bool JackDevices::dropFailedOpen(Session& s, std::shared_ptr<JackPort>& p, int32_t result) {
    if (result > 0 && p->slot->state != SlotState::Closing) {
        forgetOutput(s, *p);
        p.reset(); // the worker has let go of it already
        return true;
    }
    return false;
}

bool JackDevices::retireDetached(Session& s, std::shared_ptr<JackPort>& p) {
    if (p->detached.load()) {
        DeviceSlot& slot = *p->slot;
        // Out of the callback's reach (closed, or taken down for a peer that went): this
        // thread may read what the output ring still holds.
        if (slot.state == SlotState::Closing) {
            dropQueued(slot);
            closed(slot);
        } else {
            gone(slot);
        }
        forgetOutput(s, *p);
        p.reset();
        return true;
    }
    return false;
}

void JackDevices::notePeerGone(Session& s, JackPort& p, int32_t result) {
    // A port that went since the last look (not one renamed): its device is gone.
    if (result == 0 && !p.peerGone.load() && !s.identityAlive(p.identity.load()))
        p.peerGone.store(true);
}

bool JackDevices::takeDownForPeer(Session& s, const std::shared_ptr<JackPort>& p) {
    if (p->slot->state == SlotState::Open && p->peerGone.load() && !p->leaving) {
        // The worker takes the port down as on a close; the gone and close events follow
        // once the callback has let go of it.
        p->leaving = true;
        std::shared_ptr<Session> keep = session_;
        s.worker.post([keep, port = p] {
            Session& s = *keep;
            JackPort& p = *port;
            const bool published = s.active[p.index].load() == &p;
            // As on a close: whoever else reads the port must not get its last events again
            // while it waits to be unregistered.
            p.quiet.store(true);
            if (published && !p.input) disconnectOutput(s, p);
            if (published) unpublish(s, p);
            p.detached.store(true);
            s.signal();
            if (published) unregister(s, s.client.load(), p.port, Clock::now() + s.cycleWait);
        });
        return true;
    }
    return false;
}

bool JackDevices::holdsQueued(const Session& s, const JackPort& p) {
    const DeviceSlot& slot = *p.slot;
    return slot.state == SlotState::Open && !slot.input &&
           (p.links.load() <= 0 || p.checked.load() != s.changes.load());
}

void JackDevices::endWithoutServer(bool ports) {
    // No server: once the opens that waited for the client have failed, the next listing
    // tries again.
    if (!ports) dropSession(std::chrono::milliseconds(0));
}

void JackDevices::recheckAfterChange(Session& s, bool held) {
    // A change of the graph is looked at again; so is an output that holds what it queued, now
    // and then, in case the look came before the server had switched to the new graph.
    const uint64_t changes = s.changes.load();
    if (changes != s.recheckedChanges ||
        (held && Clock::now() - s.lastRecheck > std::chrono::milliseconds(200))) {
        s.recheckedChanges = changes;
        postRecheck(s);
    }
}

std::string JackDevices::clientName() const {
    return session_ && session_->made.load() ? session_->name : std::string();
}
uint32_t JackDevices::periodFrames() const {
    return session_ && session_->made.load() ? session_->period : 0;
}
uint64_t JackDevices::cycles() const {
    return session_ ? session_->gate.load() / 2 : 0;
}
bool JackDevices::serverShutDown() const {
    return session_ && session_->gone.load();
}

std::vector<std::string> JackDevices::otherSenders(const DeviceSlot& slot) const {
    const JackPort* p = portOf(slot);
    if (!p) return {};
    std::lock_guard lock(p->othersMutex);
    return p->others;
}

bool JackDevices::peerGone(uint64_t identity) const {
    if (identity == 0) return false;
    if (!session_ || session_->gone.load()) return true;
    return !session_->identityAlive(identity);
}

void JackDevices::takeListing(std::vector<std::string>& inputs, std::vector<std::string>& outputs) {
    jack_client_t* client = session_->client.load();
    const std::string own = session_->name + ":";
    auto collect = [&](unsigned long flags, std::vector<std::string>& into) {
        const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
        if (!ports) return;
        for (const char** p = ports; *p; ++p)
            if (std::strncmp(*p, own.c_str(), own.size()) != 0) into.emplace_back(*p);
        jack_free(ports);
    };
    collect(JackPortIsOutput, inputs);
    collect(JackPortIsInput, outputs);
}

int32_t JackDevices::list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) {
    inputs.clear();
    outputs.clear();
    // Tried once, a key never waits: with no server it opens nothing, at once.
    listed_ = true;
    if (!ensureClient(true)) return kDevNoService;
    takeListing(inputs, outputs);
    knownInputs_ = inputs;
    knownOutputs_ = outputs;
    return 0;
}

int32_t JackDevices::listAtOnce(std::vector<std::string>& inputs,
                                std::vector<std::string>& outputs) {
    // Nothing listed yet: only the server can tell, as to the enumerator.
    if (!listed_) return list(inputs, outputs);
    inputs.clear();
    outputs.clear();
    if (!ensureClient(false)) return kDevNoService;
    if (session_->made.load()) {
        // Read from the server's shared memory: no request, no wait.
        takeListing(inputs, outputs);
    } else {
        inputs = knownInputs_;
        outputs = knownOutputs_;
    }
    return 0;
}

JackPort* JackDevices::portOf(const DeviceSlot& slot) const {
    if (!session_) return nullptr;
    for (auto& p : session_->ports)
        if (p && p->slot.get() == &slot) return p.get();
    return nullptr;
}

int32_t JackDevices::connect(DeviceSlot& slot) {
    const bool client = ensureClient(false);
    // A loss noticed just now has ended this open already, and its failure event follows.
    if (slot.state != SlotState::Opening) return 0;
    if (!client) return kDevNoService;
    Session& s = *session_;
    std::size_t index = kMaxDevices;
    for (std::size_t i = 0; i < kMaxDevices; ++i)
        if (!s.ports[i] && !s.active[i].load()) {
            index = i;
            break;
        }
    if (index == kMaxDevices) return kDevNoService;
    auto port = std::make_shared<JackPort>(slot.shared_from_this(), index);
    s.ports[index] = port;
    const std::string portName = (slot.input ? "in_" : "out_") + std::to_string(++serial_);
    std::shared_ptr<Session> keep = session_;
    if (!slot.input) {
        std::lock_guard lock(s.outputsMutex);
        s.outputs.push_back(port);
    }
    s.worker.post([keep, port, portName] {
        Session& s = *keep;
        jack_client_t* c = s.client.load();
        JackPort& p = *port;
        const auto fail = [&](int32_t error) {
            p.result.store(error);
            s.signal();
        };
        // Once the server has shut down libjack takes the client's memory away: each step
        // below looks first.
        if (!usable(s)) return fail(kDevNoService);
        p.peer = jack_port_by_name(c, p.peerName.c_str());
        if (!p.peer) return fail(kDevBadDeviceId);
        p.port = jack_port_register(c, portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                    p.input ? JackPortIsInput : JackPortIsOutput, 0);
        if (!p.port) return fail(kDevNoService);
        // Published before it is connected, so its buffer is looked after from the first cycle.
        s.active[p.index].store(&p, std::memory_order_release);
        const std::string ours = jack_port_name(p.port);
        Loop loop = p.input ? primeLoop(s, c, p) : Loop{};
        const auto giveUp = [&](int32_t error) {
            s.awaitedA.store(nullptr);
            unpublish(s, p);
            if (loop.port) {
                const uint64_t before = s.reorders.load();
                cutLoop(s, c, loop);
                const auto deadline = Clock::now() + s.cycleWait;
                waitCycle(s, deadline);
                awaitGraphNews(s, before, deadline);
            }
            dropLoop(s, c, loop, Clock::now() + s.cycleWait);
            unregister(s, c, p.port, Clock::now() + s.cycleWait);
            fail(error);
        };
        s.awaitedSeen.store(false);
        s.awaitedB.store(p.peer);
        s.awaitedA.store(p.port);
        const int rc = !usable(s) ? -1
                       : p.input  ? jack_connect(c, p.peerName.c_str(), ours.c_str())
                                  : jack_connect(c, ours.c_str(), p.peerName.c_str());
        if (rc != 0 && rc != EEXIST) return giveUp(usable(s) ? kDevBadDeviceId : kDevNoService);
        // Once the notification thread has heard of this connection it has taken in every
        // registration the server told before it, so the peer's number is that of the very
        // port connected.
        const auto heard = Clock::now() + s.cycleWait;
        while (rc == 0 && !s.awaitedSeen.load() && !s.gone.load() && Clock::now() < heard)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s.awaitedA.store(nullptr);
        p.identity.store(s.identityOf(p.peer));
        const uint64_t beforeCut = s.reorders.load();
        cutLoop(s, c, loop);
        // The connection carries data once the server runs a graph with it, from the start of
        // a cycle: a message the peer sends in a cycle still on the old graph would be lost, so
        // an input whose connection got no cycle is not open. On a busy machine a cycle can
        // take long, so the wait is bounded by half the server limit rather than the usual
        // wait for a cycle. That cycle runs without the loop's connection too.
        if (p.input) {
            const auto deadline = Clock::now() + s.openWait;
            if (!waitCycle(s, deadline)) return giveUp(kDevNoService);
            if (loop.port) awaitGraphNews(s, beforeCut, deadline);
            dropLoop(s, c, loop, deadline);
        } else {
            check(s, p);
        }
        p.result.store(0);
        s.signal();
    });
    return 0;
}

void JackDevices::disconnect(DeviceSlot& slot) {
    JackPort* found = portOf(slot);
    if (!found) {
        closed(slot);
        return;
    }
    std::shared_ptr<Session> keep = session_;
    std::shared_ptr<JackPort> port = keep->ports[found->index];
    forgetOutput(*keep, *port);
    keep->worker.post([keep, port] {
        Session& s = *keep;
        JackPort& p = *port;
        if (s.active[p.index].load() == &p) {
            if (!p.input) {
                // What is queued gets a bounded time to leave; then one whole cycle more,
                // since a peer that runs before us in the cycle reads the last events a cycle
                // later.
                // The worker looks at the connections itself meanwhile: a look the main
                // thread asks for waits behind this job. A look that found no connection is
                // taken again each cycle, as it may have come before the server switched to
                // the graph that has it: a busy jackd puts the switch off for some cycles
                // after it told of the connection.
                const auto deadline = Clock::now() + s.drainWait;
                while (p.slot->outRing.writeSpace() < p.slot->outRing.capacity() &&
                       !s.gone.load() && Clock::now() < deadline) {
                    if (p.checked.load() != s.changes.load() || p.links.load() <= 0)
                        check(s, p);
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                waitCycle(s, Clock::now() + s.cycleWait);
            }
            // A quiet cycle clears what the last one left in the port's buffer, so the peer
            // does not read it again before the port is gone; and an output is unregistered
            // only once a cycle has run without its connections (see cutLoop).
            p.quiet.store(true);
            if (!p.input) disconnectOutput(s, p);
            unpublish(s, p);
            p.detached.store(true);
            s.signal();
            unregister(s, s.client.load(), p.port, Clock::now() + s.cycleWait);
            return;
        }
        p.detached.store(true);
        s.signal();
    });
}

int32_t JackDevices::queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) {
    if (!session_ || session_->gone.load()) return kDevNoService;
    if (!portOf(slot)) return kDevNotOpen;
    OutHeader head = static_cast<uint32_t>(bytes.size()) | (longData ? kOutLong : 0u);
    // The ring is larger (a power of two); the queue is what the program promises, no more.
    const std::size_t queued = slot.outRing.capacity() - slot.outRing.writeSpace();
    if (queued + sizeof head + bytes.size() > kOutQueueBytes) return kDevQueueFull;
    if (!slot.outRing.write2(&head, sizeof head, bytes.data(), bytes.size())) return kDevQueueFull;
    return 0;
}

} // namespace midikit::jack
