#include "platform/midikit/device/jack/jacksession.h"

#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/midikit/device/jack/jackprocess.h"

namespace midikit::jack {

namespace {

// A process-wide count of the clients made, so no two sessions give one identity.
std::atomic<uint64_t> sessionsMade{0};

void quiet(const char*) {}

// Keeps a session whose client libjack may still call back, to the very end of the program:
// its threads outlive static destruction, so the list is never destroyed.
void keepForGood(std::shared_ptr<Session> s) {
    using Kept = std::vector<std::shared_ptr<Session>>;
    static std::mutex m;
    alignas(Kept) static unsigned char storage[sizeof(Kept)];
    static Kept* kept = ::new (storage) Kept();
    std::lock_guard lock(m);
    kept->push_back(std::move(s));
}

std::atomic<void (*)()> gateWaitSeam{nullptr};

} // namespace

Session::Session(int wakeFd, std::chrono::milliseconds limit)
    : wake(wakeFd >= 0 ? ::dup(wakeFd) : -1), serial(++sessionsMade),
      cycleWait(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500), limit / 4)),
      drainWait(std::min<std::chrono::milliseconds>(kDrainLimit, limit / 3)), openWait(limit / 2) {}

bool usable(const Session& s) {
    return !s.gone.load() && s.owner.load() && s.client.load();
}

jack_client_t* openQuietly(const char* name) {
    static std::once_flag once;
    std::call_once(once, [] { jack_set_error_function(quiet); });
    jack_status_t status{};
    return jack_client_open(name, JackNoStartServer, &status);
}

void forgetOutput(Session& s, const JackPort& p) {
    if (p.input) return;
    std::lock_guard lock(s.outputsMutex);
    std::erase_if(s.outputs, [&](const std::shared_ptr<JackPort>& q) { return q.get() == &p; });
}

void waitGate(const Session& s) {
    if (auto seam = gateWaitSeam.load(std::memory_order_acquire)) seam();
    const uint64_t v = s.gate.load();
    if (v & 1)
        while (s.gate.load() == v)
            std::this_thread::yield();
}

bool waitCycle(const Session& s, Clock::time_point deadline) {
    const uint64_t g = s.gate.load();
    const uint64_t after = g + ((g & 1) ? 3 : 2);
    while (s.gate.load() < after) {
        if (s.gone.load() || Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void unpublish(Session& s, JackPort& p) {
    JackPort* expected = &p;
    s.active[p.index].compare_exchange_strong(expected, nullptr);
    waitGate(s);
}

void setGateWaitSeam(void (*seam)()) {
    gateWaitSeam.store(seam, std::memory_order_release);
}

bool JackDevices::ensureClient(bool wait) {
    checkService();
    if (!session_) {
        auto s = std::make_shared<Session>(wakeFd(), limit_);
        s->owner.store(this);
        openTicket_ = s->worker.post([s, name = name_] {
            if (jack_client_t* c = openQuietly(name.c_str())) {
                s->rate.store(jack_get_sample_rate(c));
                s->cycleLinks.store(!std::strstr(jack_get_version_string(), "PipeWire"));
                s->name = jack_get_client_name(c);
                s->period = jack_get_buffer_size(c);
                s->pipewire.store(std::strstr(jack_get_version_string(), "PipeWire") != nullptr);
                s->driverXruns.store(delayBits(c));
                jack_set_process_callback(c, &JackDevices::process, s.get());
                jack_on_shutdown(c, &JackDevices::shutdown, s.get());
                jack_set_port_connect_callback(c, &JackDevices::portConnected, s.get());
                jack_set_port_registration_callback(c, &JackDevices::portRegistered, s.get());
                jack_set_freewheel_callback(c, &JackDevices::freewheel, s.get());
                jack_set_xrun_callback(c, &JackDevices::xrun, s.get());
                jack_set_graph_order_callback(c, &JackDevices::graphOrder, s.get());
                // Before the first cycle, which may come before jack_activate returns.
                s->client.store(c);
                if (jack_activate(c) != 0) {
                    s->client.store(nullptr);
                    jack_client_close(c);
                }
            }
            s->made.store(true);
            s->signal();
        });
        session_ = s;
        s->seenAt = Clock::now();
    }
    Session& s = *session_;
    if (!s.made.load()) {
        if (!wait) return true; // the opens posted now follow the client's making
        if (!s.worker.wait(openTicket_, limit_)) {
            // Opens under way behind it end as on a server that does not answer.
            bool pending = false;
            for (auto& p : s.ports)
                if (p && live(*p->slot)) pending = true;
            if (pending)
                serverLost(ServiceLoss::NotAnswering);
            else
                dropSession(std::chrono::milliseconds(0));
            return false;
        }
    }
    if (!s.client.load()) return false; // no server; the session goes once its opens have failed
    rate_ = s.rate.load();
    return true;
}

void JackDevices::dropSession(std::chrono::milliseconds wait) {
    std::shared_ptr<Session> s = std::move(session_);
    if (!s) return;
    xrunsBefore_ += s->xruns.load();
    lateCyclesBefore_ += s->lateCycles.load();
    periodChangesBefore_ += s->periodChanges.load();
    untoldBefore_ += s->untold.load();
    s->owner.store(nullptr);
    waitGate(*s);
    const bool stuck = s->worker.stuck(limit_);
    const uint64_t ticket = s->worker.post([s] {
        jack_client_t* c = s->client.exchange(nullptr);
        // After the server's shutdown libjack tears the client down on its own thread, and a
        // close racing that crashes inside libjack (seen about once in fifty server stops):
        // such a client is left alone, a small loss once per lost server.
        const int closed = c && !s->gone.load() ? jack_client_close(c) : -1;
        // The session itself goes only once libjack's threads are out of our callbacks (a
        // server that goes away while the client closes calls them still; it takes
        // microseconds).
        for (int i = 0; i < 1000 && s->inside.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A client that was not closed cleanly keeps libjack's threads, which may call back
        // later: its session is kept for good, a small loss once per lost server.
        if (c && closed != 0) keepForGood(s);
    });
    s->worker.finish();
    if (!stuck && wait.count() > 0) s->worker.wait(ticket, wait);
}

void JackDevices::serverLost(ServiceLoss why) {
    // Production stops before the rings are read: no callback moves data after this.
    session_->owner.store(nullptr);
    waitGate(*session_);
    lose(why);
    dropSession(std::chrono::milliseconds(0));
}

} // namespace midikit::jack
