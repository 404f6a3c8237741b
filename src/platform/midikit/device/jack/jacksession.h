#pragma once
// What the JACK back-end's files share: a device's port on our client (JackPort), one client
// of one server run (Session), and the helpers each of its threads uses to reach them.

#include <jack/jack.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/midikit/device/deviceservice.h"
#include "platform/midikit/device/jack/jackdevices.h"
#include "platform/midikit/device/jack/jackworker.h"

namespace midikit::jack {

inline constexpr std::size_t kMaxDevices = 64;
// A session's serial sits above this bit of an identity, the registration's number below.
inline constexpr int kIdentityShift = 40;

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
    // Worker -> main thread: the peer's registration (Session::identityOf), then the open's
    // outcome.
    std::atomic<uint64_t> identity{0};
    std::atomic<int32_t> result{kPending};
    std::atomic<bool> detached{false}; // no callback reaches it any more
    std::atomic<bool> peerGone{false};
    // Main thread: its port is being taken down because the peer went.
    bool leaving = false;
    // Worker -> process callback: the port's connections as of the graph change counted
    // `checked`, in effect for cycles that began after `liveFrom`.
    std::atomic<int> links{0};
    std::atomic<uint64_t> checked{UINT64_MAX};
    std::atomic<uint64_t> liveFrom{0};
    // Worker -> process callback: move nothing more (an output's buffer is still cleared).
    std::atomic<bool> quiet{false};
    // Worker -> main thread: an output's peer port's other senders as of the last look.
    mutable std::mutex othersMutex;
    std::vector<std::string> others;
    static constexpr int32_t kPending = -1;
};

// One client of one server run, with the worker that makes its requests. Our callbacks get
// this, not the service: the service may go while libjack still holds a client it could not
// close, and a callback then finds `owner` empty.
struct Session {
    Session(int wakeFd, std::chrono::milliseconds limit);
    ~Session() {
        if (wake >= 0) ::close(wake);
    }
    void signal() const {
        if (wake < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }
    // Worker: our identity of the port's registration as far as the notification thread has
    // told, and of a port there before our client, from now; a port seen unregistered and not
    // registered again gets one that is gone already.
    uint64_t identityOf(jack_port_t* port);
    // Worker and main thread.
    bool identityAlive(uint64_t identity);

    Worker worker;
    std::atomic<jack_client_t*> client{nullptr};
    // The client's opening job is over (`client` null if it failed); the fields below it wrote
    // are the main thread's to read from then on.
    std::atomic<bool> made{false};
    // Null once the service has let go: the callbacks then touch nothing of it.
    std::atomic<JackDevices*> owner{nullptr};
    // Counts the process callback in and out: odd while it runs. A port taken off `active`
    // (or the owner cleared) with the count even, or once it has moved on from an odd value,
    // is out of the callback's reach. Its pace also tells whether the server still cycles.
    std::atomic<uint64_t> gate{0};
    // Notification thread: counts changes of connections and ports anywhere in the graph.
    std::atomic<uint64_t> changes{0};
    // Notification thread: the registrations of ports, each numbered (0: unregistered), and the
    // numbers of those alive. A renamed port keeps its number.
    std::mutex regMutex;
    std::unordered_map<jack_port_t*, uint64_t> registrations;
    std::unordered_set<uint64_t> alive;
    uint64_t registered = 0;
    // Worker -> notification thread: the connection the worker waits to hear of, and that it
    // was heard of (everything the server told before it has been taken in).
    std::atomic<jack_port_t*> awaitedA{nullptr}, awaitedB{nullptr};
    std::atomic<bool> awaitedSeen{false};
    std::atomic<bool> gone{false};
    // libjack's threads other than the process one, inside a callback of ours: the session goes
    // only once none is.
    std::atomic<int> inside{0};
    std::atomic<bool> freewheeling{false};
    // Notification thread: graph order callbacks so far. jackd sends one after each switch to a
    // new graph, once every client has handled the latency callbacks of that graph.
    std::atomic<uint64_t> reorders{0};
    // Whether the process callback may ask for a port's connections in its own cycle: jackd's
    // libjack reads them from the graph of that cycle without waiting; PipeWire's takes a lock.
    std::atomic<bool> cycleLinks{false};
    std::atomic<uint32_t> rate{48000};
    // What can lose or repeat a message between clients: the server's xruns in which a client
    // was late (notification thread), cycles our client missed, ran twice or was still in when
    // the next began, and changes of the period (process callback).
    std::atomic<uint32_t> xruns{0}, lateCycles{0}, periodChanges{0};
    // jackd reports two kinds of xrun alike, on the notification thread and some time after:
    // its driver was late (the whole graph ran late, nothing between clients was lost; it sets
    // the delay jack_get_xrun_delayed_usecs reads), and a client was not finished when the next
    // cycle began (in the asynchronous mode that loses or repeats messages; the delay stays).
    // The process callback, which runs in every cycle, counts the delay's changes; each xrun
    // reported is put down to one of those not yet accounted for, and one that finds none was a
    // client's. The count and the delay it last saw go together, in one word: the count above,
    // the delay's bits below. Two late wake-ups of the same delay in a row look like one,
    // though, so a client's xrun is counted in `xruns` only on a server that has shown itself
    // asynchronous: one that began a cycle without waiting for our client (a late cycle of
    // ours). A synchronous one (jackd -S) waits for every client, and loses nothing so.
    std::atomic<uint64_t> driverXruns{0};
    uint64_t driverXrunsTold = 0; // notification thread
    std::atomic<bool> asynchronous{false};
    // Clients' xruns reported before the server showed itself asynchronous: the report of our
    // own first late cycles can come before the process callback has seen them. They count once
    // it has (moved by whichever of the two threads comes second).
    std::atomic<uint32_t> xrunsWithheld{0};
    // The process callback's own: its last cycle's frame time and length (0 before the first).
    jack_nframes_t lastFrame = 0, lastFrames = 0;
    // Whether the server is PipeWire's, which runs clients and reports cycles its own way.
    std::atomic<bool> pipewire{false};
    // Worker -> notification thread: while a settling waits (`fencing`), it waits to hear of
    // the registration of our port "settle", then of the unregistration of `fencePort`; and
    // how often it was heard of.
    std::atomic<bool> fencing{false};
    std::atomic<jack_port_t*> fencePort{nullptr};
    std::atomic<uint32_t> fenceHeard{0};
    // Settlings that did not hear back within their bound.
    std::atomic<uint32_t> untold{0};
    // Worker: the port of a settling that did not hear of its registration, still registered.
    jack_port_t* settlePort = nullptr;
    std::array<std::atomic<JackPort*>, kMaxDevices> active{};
    // Worker -> process callback: the port primeLoop connects for a moment; its buffer is kept
    // empty.
    std::atomic<jack_port_t*> prime{nullptr};
    // Main thread -> worker: the outputs of ours opening or open, for an input's open to find
    // the port one of them goes to on the input peer's client (primeLoop).
    std::mutex outputsMutex;
    std::vector<std::shared_ptr<JackPort>> outputs;
    const int wake; // our own handle on the service's wake-up descriptor, for the callbacks
    const uint64_t serial;
    // The worker's bounds on a wait for a cycle, on a close's drain and on an input's wait for
    // its first cycle: each job's waits together stay inside the server limit, so a job of a
    // server that answers is not taken for a hung one.
    const std::chrono::milliseconds cycleWait, drainWait, openWait;
    // Written by the client's opening job before `made`.
    std::string name;
    uint32_t period = 0;
    // Main thread.
    std::array<std::shared_ptr<JackPort>, kMaxDevices> ports; // places taken by a device
    uint64_t recheckedChanges = 0;                            // `changes` a recheck was posted for
    Clock::time_point lastRecheck{};
    uint64_t seenGate = 0;
    Clock::time_point seenAt{};
};

// Whether the worker may still call libjack for this session's client: its server has not
// gone, and the service still wants it.
bool usable(const Session& s);

// Opening a client against no server prints a paragraph; the program reports a missing server
// itself, so libjack's own messages stay off for good (changing them per call would race
// with the other workers).
jack_client_t* openQuietly(const char* name);

// Main thread: an output no longer opening or open leads nowhere an input's open should look.
void forgetOutput(Session& s, const JackPort& p);

// Until the process callback is out of whatever it could see before the caller's last store
// (the worker's unpublish, the main thread's dropSession and serverLost): the callback never
// blocks, so this is a short wait, not a timeout.
void waitGate(const Session& s);

// Worker: until a whole process cycle has begun after this call, or the deadline.
bool waitCycle(const Session& s, Clock::time_point deadline);

// Worker: takes a port out of the process callback's reach.
void unpublish(Session& s, JackPort& p);

} // namespace midikit::jack
