// The server's notifications, on libjack's threads: facts for the session's atomics and its
// table of registrations, and a wake-up for the main thread.

#include <jack/jack.h>

#include "platform/midikit/device/jack/jackprocess.h"
#include "platform/midikit/device/jack/jacksession.h"

namespace midikit::jack {

namespace {

std::atomic<void (*)()> xrunSeam{nullptr};

// Counts one of libjack's threads in and out of a callback of ours.
struct Inside {
    explicit Inside(Session& session) : s(session) { s.inside.fetch_add(1); }
    ~Inside() { s.inside.fetch_sub(1); }
    Session& s;
};

} // namespace

void setXrunSeam(void (*seam)()) {
    xrunSeam.store(seam, std::memory_order_release);
}

void JackDevices::shutdown(void* arg) {
    // libjack's thread: the fact and a wake-up, nothing else.
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    s->gone.store(true);
    s->signal();
}

void JackDevices::portConnected(jack_port_id_t a, jack_port_id_t b, int connect, void* arg) {
    // The notification thread: outputs hold what they queued until the worker has looked.
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    jack_client_t* c = s->client.load();
    if (connect && c && !s->gone.load()) {
        jack_port_t* pa = jack_port_by_id(c, a);
        jack_port_t* pb = jack_port_by_id(c, b);
        jack_port_t* wa = s->awaitedA.load();
        jack_port_t* wb = s->awaitedB.load();
        if (wa && ((pa == wa && pb == wb) || (pa == wb && pb == wa))) s->awaitedSeen.store(true);
    }
    s->changes.fetch_add(1, std::memory_order_acq_rel);
    s->signal();
}

void JackDevices::portRegistered(jack_port_id_t id, int registered, void* arg) {
    // The notification thread: each registration gets a number of its own, since the server
    // gives the id of a port that went to the next one registered.
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    jack_client_t* c = s->client.load();
    if (c && !s->gone.load()) {
        jack_port_t* port = jack_port_by_id(c, id);
        if (port && s->fencing.load() &&
            (registered ? s->name + ":settle" == jack_port_name(port)
                        : port == s->fencePort.load()))
            s->fenceHeard.fetch_add(1);
        std::lock_guard lock(s->regMutex);
        uint64_t& n = s->registrations[port];
        if (n) s->alive.erase(n);
        n = registered ? ++s->registered : 0;
        if (n) s->alive.insert(n);
    }
    s->changes.fetch_add(1, std::memory_order_acq_rel);
    s->signal();
}

int JackDevices::xrun(void* arg) {
    // The notification thread (see Session::driverXruns).
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    if (auto seam = xrunSeam.load(std::memory_order_acquire)) seam();
    jack_client_t* c = s->client.load();
    if (!c || s->gone.load()) return 0;
    // The delay the server set for this xrun, if it was the driver's, is in place before the
    // xrun is reported; the process callback may not have run since.
    const uint64_t seen = s->driverXruns.load(std::memory_order_acquire);
    const uint64_t driver = (seen >> 32) + (static_cast<uint32_t>(seen) != delayBits(c) ? 1 : 0);
    if (s->driverXrunsTold < driver) {
        ++s->driverXrunsTold;
        return 0;
    }
    // Withheld until the server has shown itself asynchronous (at once if it has).
    s->xrunsWithheld.fetch_add(1);
    if (s->asynchronous.load()) s->xruns.fetch_add(s->xrunsWithheld.exchange(0));
    return 0;
}

int JackDevices::graphOrder(void* arg) {
    // The notification thread, once the latency callbacks of the new graph are over.
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    s->reorders.fetch_add(1);
    return 0;
}

void JackDevices::freewheel(int starting, void* arg) {
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    s->freewheeling.store(starting != 0);
}

} // namespace midikit::jack
