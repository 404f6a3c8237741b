/*
 * Sets up and removes the temporary "loop" output: primeLoop connects it to a port on the input
 * peer's client and publishes it in Session::prime, cutLoop drops the connection, and dropLoop
 * unpublishes and unregisters the port.
 */
#include "platform/midikit/device/jack/jackloop.h"

#include <cstring>

#include "platform/midikit/device/jack/jackfence.h"

namespace midikit::jack {

namespace {

// The client part of a full port name, with its colon.
std::string clientOf(const std::string& port) {
    // With no colon, find gives npos and npos + 1 wraps to 0, so the result is empty; "box:in"
    // gives "box:", whose colon keeps "boxer:in" from matching.
    return port.substr(0, port.find(':') + 1);
}

} // namespace

Loop primeLoop(Session& s, jack_client_t* c, const JackPort& p) {
    if (!usable(s) || (jack_port_flags(p.peer) & JackPortIsPhysical)) return {}; // no loop
    std::vector<std::shared_ptr<JackPort>> outputs;
    {
        std::lock_guard lock(s.outputsMutex);
        // Copied so the libjack calls below run without the lock held.
        outputs = s.outputs;
    }
    const std::string client = clientOf(p.peerName);
    std::string target;
    for (const std::shared_ptr<JackPort>& q : outputs) {
        if (clientOf(q->peerName) != client || q->detached.load()) continue;
        if (s.active[q->index].load() == q.get() &&
            jack_port_connected_to(q->port, q->peerName.c_str()))
            return {};
        target = q->peerName;
    }
    if (target.empty()) {
        if (const char** ports =
                jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput)) {
            int found = 0;
            for (const char** q = ports; *q; ++q)
                if (std::strncmp(*q, client.c_str(), client.size()) == 0 && found++ == 0)
                    target = *q;
            // Two or more inputs on the client leave the target unknown, so no loop is made.
            if (found > 1) target.clear();
            jack_free(ports);
        }
    }
    if (target.empty()) return {};
    Loop loop{jack_port_register(c, "loop", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0)};
    if (!loop.port) return {};
    // Published before the connection, so its buffer is already cleared in the first cycle that
    // connects it.
    s.prime.store(loop.port);
    if (usable(s)) jack_connect(c, jack_port_name(loop.port), target.c_str());
    return loop;
}

void cutLoop(Session& s, jack_client_t* c, const Loop& loop) {
    if (loop.port && usable(s)) jack_port_disconnect(c, loop.port);
}

void dropLoop(Session& s, jack_client_t* c, Loop& loop, Clock::time_point deadline) {
    if (!loop.port) return;
    s.prime.store(nullptr);
    // Once the gate has moved on, the process callback no longer touches the port's buffer.
    waitGate(s);
    unregister(s, c, loop.port, deadline);
    loop.port = nullptr;
}

} // namespace midikit::jack
