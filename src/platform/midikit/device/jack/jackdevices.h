#pragma once
// The device back-end over JACK. Devices are the other clients' MIDI ports by full name
// ("client:port"): inputs are ports that produce MIDI, outputs ports that take it. Opening a
// device registers a port of our client ("quorelcfg", never starting a server) and connects
// it to the device's port. The process callback moves bytes between the JACK buffers and the
// devices' lock-free rings; it never allocates, locks or calls Qt.
//
// Registering, connecting, checking connections, flushing and unregistering run on the
// client's own worker thread; their outcomes come back to the main thread as device events
// (checkService). Only making the client waits there, at most kServerLimit. A port is
// unregistered only once the process callback has provably left it. What is queued for an
// output waits while its port has no connection. A peer port that goes away closes its device
// as gone. A server that shuts down, a request that does not come back within kServerLimit,
// or process cycles that stop for kServerLimit while a device is open (not in freewheel) lose
// the server: the open devices close through their events, Event_ServerLost tells the listing
// object, and the next listing opens a new client. A client stuck in libjack is left to its
// worker and never closed from here.

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/midikit/device/deviceservice.h"

namespace midikit::jack {

// The longest the main thread waits for the server on one request.
inline constexpr std::chrono::milliseconds kServerLimit{4000};
// The longest a Close waits for queued output to leave.
inline constexpr std::chrono::milliseconds kDrainLimit{1000};

// Whether a JACK server runs (JACK_DEFAULT_SERVER picks which); never starts one, and gives
// false for a server that does not answer within kServerLimit.
bool serverRunning();

// A seam for tests, null in the program: runs on a thread (the worker or the main thread) that
// is about to wait until the process callback has left what it could reach.
void setGateWaitSeam(void (*seam)());

struct Session;
struct JackPort;

class JackDevices : public DeviceService {
  public:
    explicit JackDevices(std::string clientName = "quorelcfg");
    // Waits at most kServerLimit for the client to close.
    ~JackDevices() override;

    int32_t list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) override;
    int32_t connect(DeviceSlot& slot) override;
    void disconnect(DeviceSlot& slot) override;
    int32_t queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) override;
    int32_t xruns() const override;
    int32_t lateCycles() const override;

    // Our client's full name once connected ("" before); the server's period in frames.
    std::string clientName() const;
    uint32_t periodFrames() const;
    uint32_t sampleRate() const;

  protected:
    void checkService() override;

  private:
    bool ensureClient();
    // Lets go of the current client: no callback touches our slots afterwards; the client is
    // closed on its worker, waited for at most `wait`.
    void dropSession(std::chrono::milliseconds wait);
    void serverLost(ServiceLoss why);
    // Whether the process cycles have stopped for kServerLimit while a device is open.
    bool cyclesStopped(Session& s);
    // The worker looks at every published port's connections and peer again.
    void postRecheck(Session& s);
    JackPort* portOf(const DeviceSlot& slot) const;
    static int process(jack_nframes_t nframes, void* arg);
    static void shutdown(void* arg);
    static void portConnected(jack_port_id_t a, jack_port_id_t b, int connect, void* arg);
    static void portRegistered(jack_port_id_t id, int registered, void* arg);
    static void freewheel(int starting, void* arg);
    static int xrun(void* arg);
    void processPort(JackPort& port, jack_nframes_t nframes, jack_nframes_t frameTime,
                     uint32_t rate, uint64_t cycle, uint64_t changes);

    std::string name_;
    std::shared_ptr<Session> session_; // main thread
    uint32_t rate_ = 48000;
    int serial_ = 0;
    // What the clients let go of had counted (main thread).
    uint64_t xrunsBefore_ = 0, lateCyclesBefore_ = 0;
};

} // namespace midikit::jack
