#include "platform/midikit/device/jack/jackdevices.h"

#include <jack/midiport.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/midikit/core/corekit.h"

namespace midikit::jack {

namespace {

constexpr uint32_t kLongFlag = 0x80000000u;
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

// One client of one server run, with the worker that makes its requests. Our callbacks get
// this, not the service: the service may go while libjack still holds a client it could not
// close, and a callback then finds `owner` empty.
struct Session {
    explicit Session(int wakeFd) : wake(wakeFd >= 0 ? ::dup(wakeFd) : -1) {}
    ~Session() {
        if (wake >= 0) ::close(wake);
    }
    Worker worker;
    std::atomic<jack_client_t*> client{nullptr};
    std::atomic<JackDevices*> owner{nullptr};
    // Counts the process callback in and out: odd while it runs. A slot taken off `active` (or
    // the owner cleared) with the count even, or once it has moved on from an odd value, is
    // out of the callback's reach.
    std::atomic<uint64_t> gate{0};
    std::atomic<bool> gone{false};
    std::atomic<bool> shutdownDone{false}; // the shutdown callback has made its last access
    std::atomic<uint32_t> rate{48000};
    std::array<std::atomic<DeviceSlot*>, kMaxDevices> active{};
    const int wake; // our own handle on the service's wake-up descriptor, for the shutdown callback
    // Main thread.
    bool detached = false;
    std::string name;
    uint32_t period = 0;
};

namespace {

// Until the process callback is out of whatever it could see before the caller's last store:
// it never blocks, so this is a short wait, not a timeout.
void waitGate(Session& s) {
    const uint64_t v = s.gate.load();
    if (v & 1)
        while (s.gate.load() == v)
            std::this_thread::yield();
}

Session* sessionOf(const DeviceSlot& slot) {
    return static_cast<Session*>(slot.link.get());
}

} // namespace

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
    if (session_) dropSession(kServerLimit);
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
            jack_set_process_callback(c, &JackDevices::process, s.get());
            jack_on_shutdown(c, &JackDevices::shutdown, s.get());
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
    return true;
}

void JackDevices::dropSession(std::chrono::milliseconds wait) {
    std::shared_ptr<Session> s = std::move(session_);
    if (!s) return;
    s->owner.store(nullptr);
    waitGate(*s);
    s->detached = true;
    const bool stuck = s->worker.stuck(kServerLimit);
    const uint64_t ticket = s->worker.post([s] {
        jack_client_t* c = s->client.exchange(nullptr);
        // After the server's shutdown libjack tears the client down on its own thread, and a
        // close racing that crashes inside libjack (seen about once in fifty server stops):
        // such a client is left alone, a small loss once per lost server. The session itself
        // goes only once the shutdown callback is done with it (it takes microseconds).
        if (c && !s->gone.load()) {
            jack_client_close(c);
        } else if (c) {
            for (int i = 0; i < 1000 && !s->shutdownDone.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    s->worker.finish();
    if (!stuck && wait.count() > 0) s->worker.wait(ticket, wait);
}

void JackDevices::checkService() {
    if (!session_) return;
    if (session_->gone.load())
        serverLost(ServiceLoss::Gone);
    else if (session_->worker.stuck(kServerLimit))
        serverLost(ServiceLoss::NotAnswering);
}

void JackDevices::serverLost(ServiceLoss why) {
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

void JackDevices::shutdown(void* arg) {
    // libjack's thread: the fact and a wake-up, nothing else.
    auto* s = static_cast<Session*>(arg);
    s->gone.store(true);
    if (s->wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(s->wake, &one, sizeof one);
    }
    s->shutdownDone.store(true);
}

int JackDevices::process(jack_nframes_t nframes, void* arg) {
    auto* s = static_cast<Session*>(arg);
    s->gate.fetch_add(1);
    JackDevices* self = s->owner.load();
    jack_client_t* client = s->client.load(std::memory_order_acquire);
    if (self && client) {
        const jack_nframes_t now = jack_last_frame_time(client);
        for (auto& a : s->active)
            if (DeviceSlot* slot = a.load()) self->processSlot(*slot, nframes, now);
    }
    s->gate.fetch_add(1);
    return 0;
}

void JackDevices::processSlot(DeviceSlot& slot, jack_nframes_t nframes, jack_nframes_t frameTime) {
    auto* port = static_cast<jack_port_t*>(slot.backend.load(std::memory_order_acquire));
    if (!port) return;
    void* buf = jack_port_get_buffer(port, nframes);
    if (slot.input) {
        if (slot.closing.load()) return;
        const uint32_t rate = sessionOf(slot)->rate.load(std::memory_order_relaxed);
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
    if (slot.closing.load()) return;
    bool wrote = false;
    for (;;) {
        uint32_t head = 0;
        if (!slot.outRing.peek(&head, sizeof head)) break;
        const uint32_t len = head & ~kLongFlag;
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
            uint32_t rest = static_cast<uint32_t>(len - piece) | (head & kLongFlag);
            slot.outRing.skip(piece);
            slot.outRing.poke(&rest, sizeof rest);
            break;
        }
        slot.outRing.skip(sizeof head + len);
        if (head & kLongFlag) {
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

int32_t JackDevices::connect(DeviceSlot& slot) {
    if (!ensureClient()) return kDevNoService;
    std::shared_ptr<Session> s = session_;
    jack_client_t* client = s->client.load();
    std::size_t index = kMaxDevices;
    for (std::size_t i = 0; i < kMaxDevices; ++i)
        if (!s->active[i].load()) {
            index = i;
            break;
        }
    if (index == kMaxDevices) return kDevNoService;
    if (!jack_port_by_name(client, slot.peer.c_str())) return kDevBadDeviceId;

    auto port = std::make_shared<std::atomic<jack_port_t*>>(nullptr);
    const bool input = slot.input;
    std::string portName = (input ? "in_" : "out_") + std::to_string(++serial_);
    if (!s->worker.call(
            [s, port, portName, input] {
                port->store(jack_port_register(s->client.load(), portName.c_str(),
                                               JACK_DEFAULT_MIDI_TYPE,
                                               input ? JackPortIsInput : JackPortIsOutput, 0));
            },
            kServerLimit)) {
        serverLost(ServiceLoss::NotAnswering);
        return kDevNoService;
    }
    if (!port->load()) return kDevNoService;
    // Published before it is connected, so its buffer is looked after from the first cycle.
    slot.backend.store(port->load(), std::memory_order_release);
    slot.link = s;
    slot.index = static_cast<int>(index);
    s->active[index].store(&slot);

    auto rc = std::make_shared<std::atomic<int>>(0);
    const std::string ours = jack_port_name(port->load());
    if (!s->worker.call(
            [s, rc, ours, peer = slot.peer, input] {
                jack_client_t* c = s->client.load();
                rc->store(input ? jack_connect(c, peer.c_str(), ours.c_str())
                                : jack_connect(c, ours.c_str(), peer.c_str()));
            },
            kServerLimit)) {
        serverLost(ServiceLoss::NotAnswering);
        return kDevNoService;
    }
    if (rc->load() != 0 && rc->load() != EEXIST) {
        disconnect(slot);
        return kDevBadDeviceId;
    }
    // The server switches to the new graph at a cycle boundary; data sent before that would be
    // lost, so the open is done once the connection is live.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!jack_port_connected_to(port->load(), slot.peer.c_str())) {
        if (s->gone.load() || Clock::now() > deadline) {
            disconnect(slot);
            return kDevBadDeviceId;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

void JackDevices::flush(DeviceSlot& slot) {
    Session* s = sessionOf(slot);
    if (!s || s->detached) return;
    const auto deadline = Clock::now() + kDrainLimit;
    auto waiting = [&] { return !s->gone.load() && Clock::now() < deadline; };
    while (slot.outRing.writeSpace() < slot.outRing.capacity() && waiting())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The last events sit in the port's buffer; a peer that runs before us in the cycle (our
    // input is connected to it too) reads them a cycle later. One whole cycle more, then.
    const uint64_t g = s->gate.load();
    const uint64_t after = g + ((g & 1) ? 3 : 2);
    while (s->gate.load() < after && waiting())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void JackDevices::disconnect(DeviceSlot& slot) {
    slot.closing.store(true);
    Session* s = sessionOf(slot);
    if (!s) return;
    if (!s->detached) waitGate(*s);
    // The process callback leaves the rings alone from here on; what is still queued for
    // output will never go.
    if (!slot.input) {
        uint32_t head = 0;
        while (slot.outRing.peek(&head, sizeof head)) {
            if (head & kLongFlag)
                countDataLost();
            else
                countEventsLost();
            slot.outRing.skip(sizeof head + (head & ~kLongFlag));
        }
    }
    if (s->detached) return; // its client goes with everything on it
    // The callback clears an output's buffer until the port is gone; then the slot can go.
    std::shared_ptr<Session> keep = session_.get() == s ? session_ : nullptr;
    if (!keep) return;
    s->worker.post([keep, self = slot.shared_from_this()] {
        if (auto* port = static_cast<jack_port_t*>(self->backend.load()))
            jack_port_unregister(keep->client.load(), port);
        self->backend.store(nullptr);
        self->released.store(true);
    });
}

bool JackDevices::reclaimable(DeviceSlot& slot) {
    Session* s = sessionOf(slot);
    if (!s || s->detached) return true;
    if (slot.index >= 0) {
        if (!slot.released.load()) return false;
        s->active[static_cast<std::size_t>(slot.index)].store(nullptr);
        slot.index = -1;
        slot.mark = s->gate.load();
        return (slot.mark & 1) == 0;
    }
    return (slot.mark & 1) == 0 || s->gate.load() != slot.mark;
}

int32_t JackDevices::queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) {
    Session* s = sessionOf(slot);
    if (!s || s->detached || s->gone.load()) return kDevNoService;
    auto* port = static_cast<jack_port_t*>(slot.backend.load());
    if (!port || slot.closing.load()) return kDevNotOpen;
    if (!jack_port_by_name(s->client.load(), slot.peer.c_str()) || jack_port_connected(port) == 0)
        return kDevPeerGone;
    uint32_t head = static_cast<uint32_t>(bytes.size()) | (longData ? kLongFlag : 0u);
    if (!slot.outRing.write2(&head, sizeof head, bytes.data(), bytes.size())) return kDevQueueFull;
    return 0;
}

} // namespace midikit::jack
