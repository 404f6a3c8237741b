#include "platform/midikit/device/jack/jackfence.h"

#include <thread>

namespace midikit::jack {

void fence(Session& s) {
    if (!usable(s)) return;
    waitCycle(s, Clock::now() + s.cycleWait);
    jack_client_t* c = s.client.load();
    const auto heard = [&](uint32_t times) {
        const auto until = Clock::now() + s.openWait;
        while (s.fenceHeard.load() < times) {
            if (s.gone.load() || Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    s.fenceHeard.store(0);
    // One left by a settling that did not hear back: jackd waits for a client's answer to what
    // it tells, so a request made while our notification thread lags holds the worker (and the
    // server) up; it goes once the thread has caught up, at the latest now.
    if (jack_port_t* left = s.settlePort) {
        s.settlePort = nullptr;
        s.fencePort.store(left);
        s.fencing.store(true);
        jack_port_unregister(c, left);
        heard(1);
        s.fencing.store(false);
        s.fenceHeard.store(0);
        if (!usable(s)) return;
    }
    s.fencePort.store(nullptr);
    s.fencing.store(true);
    jack_port_t* port =
        jack_port_register(c, "settle", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    bool told = port && heard(1);
    if (port && !told)
        s.settlePort = port;
    else if (port && usable(s)) {
        s.fencePort.store(port);
        told = jack_port_unregister(c, port) == 0 && heard(2);
    }
    s.fencing.store(false);
    s.fencePort.store(nullptr);
    if (!told && !s.gone.load()) s.untold.fetch_add(1);
}

void awaitGraphNews(const Session& s, uint64_t before, Clock::time_point deadline) {
    if (!s.cycleLinks.load(std::memory_order_relaxed)) return;
    while (s.reorders.load() == before && !s.gone.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void disconnectOutput(const Session& s, const JackPort& p) {
    const uint64_t before = s.reorders.load();
    if (usable(s)) jack_port_disconnect(s.client.load(), p.port);
    const auto deadline = Clock::now() + s.cycleWait;
    waitCycle(s, deadline);
    awaitGraphNews(s, before, deadline);
}

void unregister(const Session& s, jack_client_t* c, jack_port_t* port, Clock::time_point deadline) {
    if (!usable(s)) return;
    jack_port_unregister(c, port);
    waitCycle(s, deadline);
}

uint64_t JackDevices::settle() {
    // The news waited for is a client's xrun, which counts only on a server that has shown
    // itself asynchronous; PipeWire's are not heeded at all.
    if (!session_ || !session_->made.load() || !session_->client.load() ||
        session_->pipewire.load() || !session_->asynchronous.load())
        return 0;
    std::shared_ptr<Session> keep = session_;
    settleTicket_ = keep->worker.post([keep] { fence(*keep); });
    settleSession_ = keep;
    return ++settleSerial_;
}

bool JackDevices::settled(uint64_t ticket) const {
    if (ticket != settleSerial_) return true;
    const std::shared_ptr<Session> s = settleSession_.lock();
    if (!s || s != session_) return true; // that client went: its news will never come
    return s->worker.wait(settleTicket_, std::chrono::milliseconds(0));
}

} // namespace midikit::jack
