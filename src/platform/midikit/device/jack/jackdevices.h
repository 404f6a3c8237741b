#pragma once
// The device back-end over JACK. Devices are the other clients' MIDI ports by full name
// ("client:port"): inputs are ports that produce MIDI, outputs ports that take it. Opening a
// device registers a port of our client ("quorelcfg", never starting a server) and connects
// it to the device's port. The process callback moves bytes between the JACK buffers and the
// devices' lock-free rings; it never allocates, locks or calls Qt.
//
// Making the client, registering, connecting, checking connections, flushing and unregistering
// run on the client's own worker thread; their outcomes come back to the main thread as device
// events (checkService). Only a listing for the enumerator (start-up, Refresh), or the very
// first listing, waits there for a client to be made, at most the server limit; a device
// object's listing (a key) never waits: it takes the names last listed, and its open goes on
// behind the making of the client. A port
// is unregistered, on the worker, only once the process callback has provably left it. An open
// is reported once its connection carries data. What is queued for an output waits while its
// port has no connection. A peer port that goes away (unregistered, not renamed) closes its
// device as gone. A server that shuts down, a request that does not come back within the server
// limit, or process cycles that stop for that long while a device is open (not in freewheel)
// lose the server: the open devices close through their events, Event_ServerLost tells the
// listing object, and the next listing opens a new client. A client stuck in libjack is left
// to its worker and never closed from here.

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/midikit/device/deviceservice.h"

namespace midikit::jack {

// The program's server limit: the longest a request to the server, or a pause of its cycles,
// may take before the server is taken for hung.
inline constexpr std::chrono::milliseconds kServerLimit{4000};
// The longest a Close waits for queued output to leave (less under a short server limit).
inline constexpr std::chrono::milliseconds kDrainLimit{1000};

// Whether a JACK server runs (JACK_DEFAULT_SERVER picks which); never starts one, and gives
// false for a server that does not answer within `limit`.
bool serverRunning(std::chrono::milliseconds limit = kServerLimit);

// A seam for tests, null in the program: runs on a thread (the worker or the main thread) that
// is about to wait until the process callback has left what it could reach.
void setGateWaitSeam(void (*seam)());
// A seam for tests, null in the program: runs on libjack's notification thread as an xrun is
// reported, before it is counted (a test holds the thread there, as a busy machine does).
void setXrunSeam(void (*seam)());

struct Session;
struct JackPort;

class JackDevices : public DeviceService {
  public:
    explicit JackDevices(std::string clientName = "quorelcfg",
                         std::chrono::milliseconds serverLimit = kServerLimit);
    // Waits at most the server limit for the client to close.
    ~JackDevices() override;

    int32_t list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) override;
    int32_t listAtOnce(std::vector<std::string>& inputs,
                       std::vector<std::string>& outputs) override;
    bool peerGone(uint64_t identity) const override;
    int32_t connect(DeviceSlot& slot) override;
    void disconnect(DeviceSlot& slot) override;
    int32_t queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) override;
    int32_t xruns() const override;
    int32_t lateCycles() const override;
    int32_t periodChanges() const override;
    int32_t untold() const override;
    WindowsMidiKit::Server serverKind() const override;
    bool serviceGone(uint64_t identity) const override;
    uint64_t settle() override;
    bool settled(uint64_t ticket) const override;
    std::vector<std::string> otherSenders(const DeviceSlot& slot) const override;

    // Our client's full name once connected ("" before); the server's period in frames.
    std::string clientName() const;
    uint32_t periodFrames() const;
    uint32_t sampleRate() const;
    uint32_t cycleRate() const override { return sampleRate(); }
    std::chrono::milliseconds serverLimit() const { return limit_; }
    // How many process cycles the current client has run (0 without one): a test that must let
    // some cycles pass waits for this to move on.
    uint64_t cycles() const;
    // Whether libjack told the current client that its server shut down. Main thread, or a
    // test's seam on the worker while the main thread leaves the service alone.
    bool serverShutDown() const;

  protected:
    void checkService() override;

  private:
    // A session whose client is made, or (`wait` false) one whose client is being made; false
    // when none can be had. Waits only when `wait`, at most the server limit.
    bool ensureClient(bool wait);
    void takeListing(std::vector<std::string>& inputs, std::vector<std::string>& outputs);
    // Lets go of the current client: no callback touches our slots afterwards; the client is
    // closed on its worker, waited for at most `wait`.
    void dropSession(std::chrono::milliseconds wait);
    void serverLost(ServiceLoss why);
    // Whether the process cycles have stopped for the server limit while a device is open.
    bool cyclesStopped(Session& s);
    // checkService's jobs, in the order it runs them. What its look at the ports found:
    // whether any still has its place, and whether an open output holds what it queued.
    struct PortsSeen {
        bool ports = false, held = false;
    };
    // A server that shut down, or hangs in a request or in its cycles, loses the session here;
    // false once it has.
    bool keepServer(Session& s);
    // Each placed port in turn, through the jobs below; a port let go of leaves its place.
    PortsSeen reviewPorts(Session& s);
    // The worker's outcome of an open becomes the device's open event on this thread.
    void reportOpen(JackPort& p, int32_t result);
    // A failed open's port the worker has let go of already frees its place.
    bool dropFailedOpen(Session& s, std::shared_ptr<JackPort>& p, int32_t result);
    // A port out of the callback's reach ends its device: closed when asked, else gone.
    bool retireDetached(Session& s, std::shared_ptr<JackPort>& p);
    // The peer is followed by its registration, so a renamed port is kept and a gone one seen.
    void notePeerGone(Session& s, JackPort& p, int32_t result);
    // An open device whose peer went is taken down on the worker, as on a close.
    bool takeDownForPeer(Session& s, const std::shared_ptr<JackPort>& p);
    // An open output whose connections are not known for the current graph holds its queue.
    bool holdsQueued(const Session& s, const JackPort& p);
    // Without a server the session goes once its opens have failed, so a listing tries again.
    void endWithoutServer(bool ports);
    // The connections are looked at again after a change of the graph, and now and then
    // while an output holds what it queued.
    void recheckAfterChange(Session& s, bool held);
    // The worker looks at every published port's connections and peer again.
    void postRecheck(Session& s);
    JackPort* portOf(const DeviceSlot& slot) const;
    static int process(jack_nframes_t nframes, void* arg);
    static void shutdown(void* arg);
    static void portConnected(jack_port_id_t a, jack_port_id_t b, int connect, void* arg);
    static void portRegistered(jack_port_id_t id, int registered, void* arg);
    static void freewheel(int starting, void* arg);
    static int xrun(void* arg);
    static int graphOrder(void* arg);
    void processPort(JackPort& port, jack_nframes_t nframes, jack_nframes_t frameTime,
                     uint32_t rate, uint64_t cycle, uint64_t changes, bool cycleLinks);

    std::string name_;
    const std::chrono::milliseconds limit_;
    std::shared_ptr<Session> session_; // main thread
    uint64_t openTicket_ = 0;          // the worker's job that makes session_'s client
    // The last listing, which a device object opens by while a client is being made.
    std::vector<std::string> knownInputs_, knownOutputs_;
    bool listed_ = false;
    uint32_t rate_ = 48000;
    int serial_ = 0;
    // What the clients let go of had counted (main thread).
    uint64_t xrunsBefore_ = 0, lateCyclesBefore_ = 0, periodChangesBefore_ = 0, untoldBefore_ = 0;
    // The settling asked for last: its number, the session it runs in and its worker's ticket.
    uint64_t settleSerial_ = 0, settleTicket_ = 0;
    std::weak_ptr<Session> settleSession_;
};

} // namespace midikit::jack
