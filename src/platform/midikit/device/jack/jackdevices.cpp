#include "platform/midikit/device/jack/jackdevices.h"

#include <jack/midiport.h>
#include <jack/statistics.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/midikit/core/corekit.h"

namespace midikit::jack {

namespace {

constexpr std::size_t kMaxDevices = 64;

using Clock = std::chrono::steady_clock;

void quiet(const char*) {}

// Opening a client against no server prints a paragraph; the program reports a missing server
// itself, so libjack's own messages stay off for good (changing them per call would race
// with the other workers).
jack_client_t* openQuietly(const char* name) {
    static std::once_flag once;
    std::call_once(once, [] { jack_set_error_function(quiet); });
    jack_status_t status{};
    return jack_client_open(name, JackNoStartServer, &status);
}

// Runs jobs one at a time on a thread of its own. The thread holds the state, and each job
// holds what it works on, so a worker stuck in libjack can be left behind without anything
// it uses going away under it.
class Worker {
  public:
    Worker() : st_(std::make_shared<State>()) {
        std::thread([st = st_] { run(st); }).detach();
    }
    ~Worker() { finish(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues a job; its ticket for wait().
    uint64_t post(std::function<void()> job) {
        std::lock_guard lock(st_->m);
        st_->jobs.push_back(std::move(job));
        st_->cv.notify_all();
        return ++st_->posted;
    }
    // Whether the job of that ticket finished within `limit`.
    bool wait(uint64_t ticket, std::chrono::milliseconds limit) {
        std::unique_lock lock(st_->m);
        return st_->cv.wait_for(lock, limit, [&] { return st_->done >= ticket; });
    }
    bool call(std::function<void()> job, std::chrono::milliseconds limit) {
        return wait(post(std::move(job)), limit);
    }
    // Whether the job that runs now has been running for longer than `limit`.
    bool stuck(std::chrono::milliseconds limit) const {
        std::lock_guard lock(st_->m);
        return st_->running && Clock::now() - st_->since > limit;
    }
    // The thread ends once the queue is empty.
    void finish() {
        std::lock_guard lock(st_->m);
        st_->stop = true;
        st_->cv.notify_all();
    }

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        uint64_t posted = 0, done = 0;
        bool running = false, stop = false;
        Clock::time_point since;
    };
    static void run(const std::shared_ptr<State>& st) {
        std::unique_lock lock(st->m);
        for (;;) {
            st->cv.wait(lock, [&] { return st->stop || !st->jobs.empty(); });
            if (st->jobs.empty()) return;
            std::function<void()> job = std::move(st->jobs.front());
            st->jobs.pop_front();
            st->running = true;
            st->since = Clock::now();
            lock.unlock();
            job();
            // Its captures go outside the lock: the last of them may end the worker's owner.
            job = nullptr;
            lock.lock();
            st->running = false;
            ++st->done;
            st->cv.notify_all();
        }
    }
    std::shared_ptr<State> st_;
};

} // namespace

// One device's port on our client. The worker fills it in and publishes it in
// Session::active, where the process callback finds it; taking it out of `active` and seeing
// the gate move on (waitGate) is the only way the callback lets go of it.
struct JackPort {
    JackPort(std::shared_ptr<DeviceSlot> s, std::size_t i)
        : slot(std::move(s)), index(i), peerName(slot->peer), input(slot->input) {}
    const std::shared_ptr<DeviceSlot> slot;
    const std::size_t index; // its place in Session::active and Session::ports
    const std::string peerName;
    const bool input;
    // The worker's, written before the port is published and fixed while it is.
    jack_port_t* port = nullptr;
    jack_port_t* peer = nullptr;
    // Worker -> main thread.
    std::atomic<int32_t> result{kPending}; // the open's outcome
    std::atomic<bool> detached{false};     // closed: no callback reaches it any more
    std::atomic<bool> peerGone{false}; // also the notification thread's, through the main thread
    // Worker -> process callback: the port's connections as of the graph change counted
    // `checked`, in effect for cycles that began after `liveFrom`.
    std::atomic<int> links{0};
    std::atomic<uint64_t> checked{UINT64_MAX};
    std::atomic<uint64_t> liveFrom{0};
    // Worker -> process callback: move nothing more (an output's buffer is still cleared).
    std::atomic<bool> quiet{false};
    static constexpr int32_t kPending = -1;
};

namespace {
constexpr std::size_t kVanishedKept = 16;
}

// One client of one server run, with the worker that makes its requests. Our callbacks get
// this, not the service: the service may go while libjack still holds a client it could not
// close, and a callback then finds `owner` empty.
struct Session {
    explicit Session(int wakeFd) : wake(wakeFd >= 0 ? ::dup(wakeFd) : -1) {}
    ~Session() {
        if (wake >= 0) ::close(wake);
    }
    void signal() const {
        if (wake < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }
    Worker worker;
    std::atomic<jack_client_t*> client{nullptr};
    // Null once the service has let go: the callbacks then touch nothing of it.
    std::atomic<JackDevices*> owner{nullptr};
    // Counts the process callback in and out: odd while it runs. A port taken off `active`
    // (or the owner cleared) with the count even, or once it has moved on from an odd value,
    // is out of the callback's reach. Its pace also tells whether the server still cycles.
    std::atomic<uint64_t> gate{0};
    // Notification thread: counts changes of connections and ports anywhere in the graph.
    std::atomic<uint64_t> changes{0};
    // Notification thread: the last ports that went, kVanishedKept at most, and how many did.
    std::array<std::atomic<jack_port_t*>, kVanishedKept> vanished{};
    std::atomic<uint64_t> vanishedCount{0};
    std::atomic<bool> gone{false};
    // libjack's threads other than the process one, inside a callback of ours: the session goes
    // only once none is.
    std::atomic<int> inside{0};
    std::atomic<bool> freewheeling{false};
    std::atomic<uint32_t> rate{48000};
    // What can lose or repeat a message between clients: the server's xruns in which a client
    // was late (notification thread), and cycles our client was late for or missed (process
    // callback).
    std::atomic<uint32_t> xruns{0}, lateCycles{0};
    // The server's delay of its last late wake-up, as the last xrun callback (before any, the
    // opening job) found it.
    std::atomic<float> xrunDelay{0};
    // The process callback's own: its last cycle's frame time and length (0 before the first).
    jack_nframes_t lastFrame = 0, lastFrames = 0;
    std::array<std::atomic<JackPort*>, kMaxDevices> active{};
    const int wake; // our own handle on the service's wake-up descriptor, for the callbacks
    // Written by the client's opening job before the main thread reads them.
    std::string name;
    uint32_t period = 0;
    // Main thread.
    bool detached = false;
    std::array<std::shared_ptr<JackPort>, kMaxDevices> ports; // places taken by a device
    uint64_t recheckedChanges = 0;                            // `changes` a recheck was posted for
    uint64_t vanishedSeen = 0;
    Clock::time_point lastRecheck{};
    uint64_t seenGate = 0;
    Clock::time_point seenAt{};
};

namespace {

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

// Whether the worker may still call libjack for this session's client: its server has not
// gone, and the service still wants it.
bool usable(const Session& s) {
    return !s.gone.load() && s.owner.load() && s.client.load();
}

std::atomic<void (*)()> gateWaitSeam{nullptr};

// The process callback: a cycle that does not start one period after our last one means we
// were woken too late for one or more cycles; on an asynchronous server the others did not
// wait for us, so what we wrote or read then may have been lost or read twice.
void countCycle(Session& s, jack_nframes_t frame, jack_nframes_t nframes) {
    if (s.lastFrames != 0 && frame - s.lastFrame != s.lastFrames)
        s.lateCycles.fetch_add(1, std::memory_order_relaxed);
    s.lastFrame = frame;
    s.lastFrames = nframes;
}

// Until the process callback is out of whatever it could see before the caller's last store:
// it never blocks, so this is a short wait, not a timeout.
void waitGate(const Session& s) {
    if (auto seam = gateWaitSeam.load(std::memory_order_acquire)) seam();
    const uint64_t v = s.gate.load();
    if (v & 1)
        while (s.gate.load() == v)
            std::this_thread::yield();
}

// Worker: until a whole process cycle has begun after this call, or the deadline.
bool waitCycle(const Session& s, Clock::time_point deadline) {
    const uint64_t g = s.gate.load();
    const uint64_t after = g + ((g & 1) ? 3 : 2);
    while (s.gate.load() < after) {
        if (s.gone.load() || Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Worker: the port's connections and its peer, looked at once a cycle has begun after the
// graph change the caller saw (the server switches graphs at a cycle's start).
void check(Session& s, JackPort& p) {
    if (p.detached.load() || s.active[p.index].load() != &p) return;
    const uint64_t changes = s.changes.load(std::memory_order_acquire);
    waitCycle(s, Clock::now() + std::chrono::milliseconds(500));
    // Once the server has gone libjack takes the client's memory away: no call may touch it.
    if (!usable(s)) return;
    jack_client_t* c = s.client.load();
    if (!jack_port_by_name(c, p.peerName.c_str())) p.peerGone.store(true);
    const int links = jack_port_connected(p.port);
    p.links.store(links);
    p.liveFrom.store(s.gate.load());
    p.checked.store(changes, std::memory_order_release);
}

// Worker: takes a port out of the process callback's reach and gives it back to the server.
void unpublish(Session& s, JackPort& p) {
    JackPort* expected = &p;
    s.active[p.index].compare_exchange_strong(expected, nullptr);
    waitGate(s);
}

} // namespace

void setGateWaitSeam(void (*seam)()) {
    gateWaitSeam.store(seam, std::memory_order_release);
}

bool serverRunning() {
    auto up = std::make_shared<std::atomic<bool>>(false);
    Worker probe;
    const bool answered = probe.call(
        [up] {
            if (jack_client_t* c = openQuietly("quorelprobe")) {
                jack_client_close(c);
                up->store(true);
            }
        },
        kServerLimit);
    return answered && up->load();
}

JackDevices::JackDevices(std::string clientName) : name_(std::move(clientName)) {}

JackDevices::~JackDevices() {
    if (!session_) return;
    // The closes posted last (the device objects went just before) give what was queued its
    // chance while the callback still runs; the client's close follows. Both within one bound.
    const auto deadline = Clock::now() + kServerLimit;
    if (!session_->worker.stuck(kServerLimit)) session_->worker.call([] {}, kServerLimit);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    dropSession(std::max(left, std::chrono::milliseconds(1)));
}

bool JackDevices::ensureClient() {
    checkService();
    if (session_) return true;
    auto s = std::make_shared<Session>(wakeFd());
    s->owner.store(this);
    const bool answered = s->worker.call(
        [s, name = name_] {
            jack_client_t* c = openQuietly(name.c_str());
            if (!c) return;
            s->rate.store(jack_get_sample_rate(c));
            s->name = jack_get_client_name(c);
            s->period = jack_get_buffer_size(c);
            s->xrunDelay.store(jack_get_xrun_delayed_usecs(c));
            jack_set_process_callback(c, &JackDevices::process, s.get());
            jack_on_shutdown(c, &JackDevices::shutdown, s.get());
            jack_set_port_connect_callback(c, &JackDevices::portConnected, s.get());
            jack_set_port_registration_callback(c, &JackDevices::portRegistered, s.get());
            jack_set_freewheel_callback(c, &JackDevices::freewheel, s.get());
            jack_set_xrun_callback(c, &JackDevices::xrun, s.get());
            // Before the first cycle, which may come before jack_activate returns.
            s->client.store(c);
            if (jack_activate(c) != 0) {
                s->client.store(nullptr);
                jack_client_close(c);
            }
        },
        kServerLimit);
    session_ = s;
    if (!answered || !s->client.load()) {
        dropSession(std::chrono::milliseconds(0));
        return false;
    }
    rate_ = s->rate.load();
    s->seenAt = Clock::now();
    return true;
}

void JackDevices::dropSession(std::chrono::milliseconds wait) {
    std::shared_ptr<Session> s = std::move(session_);
    if (!s) return;
    xrunsBefore_ += s->xruns.load();
    lateCyclesBefore_ += s->lateCycles.load();
    s->owner.store(nullptr);
    waitGate(*s);
    s->detached = true;
    const bool stuck = s->worker.stuck(kServerLimit);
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
    return now - s.seenAt >= kServerLimit;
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
    if (s.gone.load()) {
        serverLost(ServiceLoss::Gone);
        return;
    }
    if (s.worker.stuck(kServerLimit) || cyclesStopped(s)) {
        serverLost(ServiceLoss::NotAnswering);
        return;
    }
    // Ports that went away since the last look: a device connected to one is gone.
    const uint64_t vanished = s.vanishedCount.load(std::memory_order_acquire);
    for (uint64_t i =
             std::max(s.vanishedSeen, vanished > kVanishedKept ? vanished - kVanishedKept : 0);
         i < vanished; ++i) {
        jack_port_t* port = s.vanished[i % kVanishedKept].load();
        for (auto& p : s.ports)
            if (p && p->result.load() == 0 && p->peer == port) p->peerGone.store(true);
    }
    s.vanishedSeen = vanished;

    bool held = false;
    for (auto& p : s.ports) {
        if (!p) continue;
        DeviceSlot& slot = *p->slot;
        const int32_t result = p->result.load();
        if (result != JackPort::kPending && slot.state == SlotState::Opening) opened(slot, result);
        if (result > 0 && slot.state != SlotState::Closing) {
            p.reset(); // the worker has let go of it already
            continue;
        }
        if (p->detached.load()) {
            // Closed: the worker has taken it out of the callback's reach, so this thread may
            // read what the output ring still holds.
            dropQueued(slot);
            closed(slot);
            p.reset();
            continue;
        }
        if (slot.state == SlotState::Open && p->peerGone.load()) {
            unpublish(s, *p);
            gone(slot);
            std::shared_ptr<Session> keep = session_;
            s.worker.post([keep, port = p] {
                if (usable(*keep)) jack_port_unregister(keep->client.load(), port->port);
            });
            p.reset();
            continue;
        }
        if (slot.state == SlotState::Open && !slot.input &&
            (p->links.load() <= 0 || p->checked.load() != s.changes.load()))
            held = true;
    }
    // A change of the graph is looked at again; so is an output that holds what it queued, now
    // and then, in case the look came before the server had switched to the new graph.
    const uint64_t changes = s.changes.load();
    if (changes != s.recheckedChanges ||
        (held && Clock::now() - s.lastRecheck > std::chrono::milliseconds(200))) {
        s.recheckedChanges = changes;
        postRecheck(s);
    }
}

void JackDevices::serverLost(ServiceLoss why) {
    // Production stops before the rings are read: no callback moves data after this.
    session_->owner.store(nullptr);
    waitGate(*session_);
    lose(why);
    dropSession(std::chrono::milliseconds(0));
}

std::string JackDevices::clientName() const {
    return session_ ? session_->name : std::string();
}
uint32_t JackDevices::periodFrames() const {
    return session_ ? session_->period : 0;
}
uint32_t JackDevices::sampleRate() const {
    return rate_;
}

namespace {
int32_t saturated(uint64_t n) {
    return static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX));
}
} // namespace

int32_t JackDevices::xruns() const {
    return saturated(xrunsBefore_ + (session_ ? session_->xruns.load() : 0));
}
int32_t JackDevices::lateCycles() const {
    return saturated(lateCyclesBefore_ + (session_ ? session_->lateCycles.load() : 0));
}

namespace {
// Counts one of libjack's threads in and out of a callback of ours.
struct Inside {
    explicit Inside(Session& session) : s(session) { s.inside.fetch_add(1); }
    ~Inside() { s.inside.fetch_sub(1); }
    Session& s;
};
} // namespace

void JackDevices::shutdown(void* arg) {
    // libjack's thread: the fact and a wake-up, nothing else.
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    s->gone.store(true);
    s->signal();
}

void JackDevices::portConnected(jack_port_id_t, jack_port_id_t, int, void* arg) {
    // The notification thread: outputs hold what they queued until the worker has looked.
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    s->changes.fetch_add(1, std::memory_order_acq_rel);
    s->signal();
}

void JackDevices::portRegistered(jack_port_id_t id, int registered, void* arg) {
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    if (!registered) {
        jack_client_t* c = s->client.load();
        const uint64_t n = s->vanishedCount.load(std::memory_order_relaxed);
        s->vanished[n % kVanishedKept].store(c && !s->gone.load() ? jack_port_by_id(c, id)
                                                                  : nullptr);
        s->vanishedCount.store(n + 1, std::memory_order_release);
    }
    s->changes.fetch_add(1, std::memory_order_acq_rel);
    s->signal();
}

int JackDevices::xrun(void* arg) {
    // The notification thread. jackd reports two kinds of xrun alike: its driver woke late
    // (the whole graph ran late, and nothing between clients was lost), and a client was not
    // finished when the next cycle began (in the asynchronous mode that loses or repeats
    // messages). Only the first sets the delay; an xrun that finds it as the last one left it
    // is counted. Each late wake-up changes the delay at most once, so at least as many xruns
    // are counted as clients were late, and of the wake-ups only those reported close together.
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    jack_client_t* c = s->client.load();
    if (!c || s->gone.load()) return 0;
    const float delay = jack_get_xrun_delayed_usecs(c);
    if (s->xrunDelay.exchange(delay) == delay) s->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void JackDevices::freewheel(int starting, void* arg) {
    auto* s = static_cast<Session*>(arg);
    Inside in(*s);
    s->freewheeling.store(starting != 0);
}

int JackDevices::process(jack_nframes_t nframes, void* arg) {
    auto* s = static_cast<Session*>(arg);
    const uint64_t cycle = s->gate.fetch_add(1) + 1;
    JackDevices* self = s->owner.load();
    jack_client_t* client = s->client.load(std::memory_order_acquire);
    if (client) countCycle(*s, jack_last_frame_time(client), nframes);
    if (self && client) {
        const jack_nframes_t now = jack_last_frame_time(client);
        const uint32_t rate = s->rate.load(std::memory_order_relaxed);
        const uint64_t changes = s->changes.load(std::memory_order_acquire);
        for (auto& a : s->active)
            if (JackPort* port = a.load(std::memory_order_acquire))
                self->processPort(*port, nframes, now, rate, cycle, changes);
    }
    s->gate.fetch_add(1);
    return 0;
}

void JackDevices::processPort(JackPort& p, jack_nframes_t nframes, jack_nframes_t frameTime,
                              uint32_t rate, uint64_t cycle, uint64_t changes) {
    DeviceSlot& slot = *p.slot;
    void* buf = jack_port_get_buffer(p.port, nframes);
    if (p.input) {
        if (p.quiet.load()) return;
        jack_nframes_t n = jack_midi_get_event_count(buf);
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buf, i) != 0) continue;
            uint64_t ms = (uint64_t(frameTime) + ev.time) * 1000u / rate;
            produce(slot, static_cast<uint32_t>(ms), ev.buffer, ev.size);
        }
        return;
    }
    // Every cycle until the port goes: a buffer left alone keeps its events, and the peer would
    // read them again.
    jack_midi_clear_buffer(buf);
    if (p.quiet.load()) return;
    // Nothing is handed to a port that has no connection in this cycle's graph: it waits in
    // the queue. A change of the graph holds everything until the worker has looked again.
    if (p.checked.load(std::memory_order_acquire) != changes || p.links.load() <= 0 ||
        cycle <= p.liveFrom.load())
        return;
    bool wrote = false;
    for (;;) {
        OutHeader head = 0;
        if (!slot.outRing.peek(&head, sizeof head)) break;
        const uint32_t len = head & ~kOutLong;
        std::size_t room = jack_midi_max_event_size(buf);
        if (len > room) {
            // Too big for what is left of this period: the next one starts empty. A message
            // larger than an empty buffer could never go whole, so it goes in pieces.
            if (wrote || room == 0) break;
        }
        const std::size_t piece = std::min<std::size_t>(len, room);
        jack_midi_data_t* dst = jack_midi_event_reserve(buf, 0, piece);
        if (!dst) break;
        slot.outRing.peek(dst, piece, sizeof head);
        wrote = true;
        if (piece < len) {
            // The rest goes next period under a header rewritten in place, over the bytes just
            // sent (the consumer owns them).
            OutHeader rest = static_cast<uint32_t>(len - piece) | (head & kOutLong);
            slot.outRing.skip(piece);
            slot.outRing.poke(&rest, sizeof rest);
            break;
        }
        slot.outRing.skip(sizeof head + len);
        if (head & kOutLong) {
            RecordHeader h{0, 0, kRecordSent};
            slot.inRing.write(&h, sizeof h);
        }
    }
}

int32_t JackDevices::list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) {
    inputs.clear();
    outputs.clear();
    if (!ensureClient()) return kDevNoService;
    jack_client_t* client = session_->client.load();
    const std::string own = clientName() + ":";
    auto collect = [&](unsigned long flags, std::vector<std::string>& into) {
        const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
        if (!ports) return;
        for (const char** p = ports; *p; ++p)
            if (std::strncmp(*p, own.c_str(), own.size()) != 0) into.emplace_back(*p);
        jack_free(ports);
    };
    collect(JackPortIsOutput, inputs);
    collect(JackPortIsInput, outputs);
    return 0;
}

JackPort* JackDevices::portOf(const DeviceSlot& slot) const {
    if (!session_) return nullptr;
    for (auto& p : session_->ports)
        if (p && p->slot.get() == &slot) return p.get();
    return nullptr;
}

int32_t JackDevices::connect(DeviceSlot& slot) {
    const bool client = ensureClient();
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
    s.worker.post([keep, port, portName] {
        Session& s = *keep;
        jack_client_t* c = s.client.load();
        JackPort& p = *port;
        if (!usable(s)) {
            p.result.store(kDevNoService);
            s.signal();
            return;
        }
        p.peer = jack_port_by_name(c, p.peerName.c_str());
        if (!p.peer) {
            p.result.store(kDevBadDeviceId);
            s.signal();
            return;
        }
        p.port = jack_port_register(c, portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                    p.input ? JackPortIsInput : JackPortIsOutput, 0);
        if (!p.port) {
            p.result.store(kDevNoService);
            s.signal();
            return;
        }
        // Published before it is connected, so its buffer is looked after from the first cycle.
        s.active[p.index].store(&p, std::memory_order_release);
        const std::string ours = jack_port_name(p.port);
        const int rc = p.input ? jack_connect(c, p.peerName.c_str(), ours.c_str())
                               : jack_connect(c, ours.c_str(), p.peerName.c_str());
        if (rc != 0 && rc != EEXIST) {
            unpublish(s, p);
            jack_port_unregister(c, p.port);
            p.result.store(kDevBadDeviceId);
            s.signal();
            return;
        }
        // An output sends once the server runs the graph with the connection in it.
        if (!p.input) check(s, p);
        p.result.store(0);
        s.signal();
    });
    return 0;
}

void JackDevices::disconnect(DeviceSlot& slot) {
    JackPort* found = portOf(slot);
    if (!found || session_->detached) {
        closed(slot);
        return;
    }
    std::shared_ptr<Session> keep = session_;
    std::shared_ptr<JackPort> port = keep->ports[found->index];
    keep->worker.post([keep, port] {
        Session& s = *keep;
        JackPort& p = *port;
        if (s.active[p.index].load() == &p) {
            if (!p.input) {
                // What is queued gets a bounded time to leave; then one whole cycle more,
                // since a peer that runs before us in the cycle reads the last events a cycle
                // later.
                // The worker looks at the connections itself meanwhile: a look the main
                // thread asks for waits behind this job.
                const auto deadline = Clock::now() + kDrainLimit;
                while (p.slot->outRing.writeSpace() < p.slot->outRing.capacity() &&
                       !s.gone.load() && Clock::now() < deadline) {
                    if (p.checked.load() != s.changes.load()) check(s, p);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                waitCycle(s, Clock::now() + std::chrono::milliseconds(500));
            }
            // A quiet cycle clears what the last one left in the port's buffer, so the peer
            // does not read it again before the port is gone.
            p.quiet.store(true);
            if (!p.input) waitCycle(s, Clock::now() + std::chrono::milliseconds(500));
            unpublish(s, p);
            p.detached.store(true);
            s.signal();
            if (usable(s)) jack_port_unregister(s.client.load(), p.port);
            return;
        }
        p.detached.store(true);
        s.signal();
    });
}

int32_t JackDevices::queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) {
    if (!session_ || session_->detached || session_->gone.load()) return kDevNoService;
    if (!portOf(slot)) return kDevNotOpen;
    OutHeader head = static_cast<uint32_t>(bytes.size()) | (longData ? kOutLong : 0u);
    if (!slot.outRing.write2(&head, sizeof head, bytes.data(), bytes.size())) return kDevQueueFull;
    return 0;
}

} // namespace midikit::jack
