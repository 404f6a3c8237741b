#pragma once
// Windows-style MIDI device classes: a device enumerator, input and output devices that are
// opened by index into the enumerator's list, and their events. The service behind them is
// the device back-end installed in midikit::state() (JACK by default, a loopback in tests).
//
// Device events are queued as they happen (received data by the back-end's own thread, through
// a lock-free ring of BufferSize bytes per input device) and raised by Idle() on the calling
// (Qt main) thread, per device in the order they happened. Received data that did not fit the
// ring is counted in DataLost (system-exclusive messages) or EventsLost (short messages).
//
// No call here waits on the MIDI server. Open answers at once what it can tell at once (a bad
// index, a device object already open, no service); the rest of the open goes on in the
// back-end, and its outcome comes through Idle: DeviceOpen, or DeviceOpenFailed with the error
// in Lasterror. Close is answered by DeviceClose once the back-end has let go.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace midikit {

class DeviceService;
struct DeviceSlot;

// Error numbers of the device classes (Lasterror).
enum DeviceError : int32_t {
    kDevNoError = 0,
    kDevOutputInUse = 1, // an output device object that is already open
    kDevBadDeviceId = 2, // no device with that index (or it has gone)
    kDevInputInUse = 4,  // an input device object that is already open
    kDevNotOpen = 5,     // the device object is not open (or not started)
    kDevNoService = 6,   // no JACK server / no back-end, or it went away or does not answer
    kDevPeerGone = 7,    // the connected port went away
    kDevTooLong = 11,    // a system-exclusive message longer than kMaxSysex, or empty data
    kDevQueueFull = 67,  // the send queue had no room; nothing of the message was queued
};

class WindowsMidiInputInfoKit {
  public:
    std::string Name;
};
class WindowsMidiOutputInfoKit {
  public:
    std::string Name;
};

// The enumerator. Making one lists the devices at that moment (other clients' MIDI ports by
// full name); Idle and the loss counters belong to the back-end and so to every object.
class WindowsMidiKit {
  public:
    WindowsMidiKit();
    virtual ~WindowsMidiKit();
    WindowsMidiKit(const WindowsMidiKit&) = delete;
    WindowsMidiKit& operator=(const WindowsMidiKit&) = delete;

    int32_t NumberOfMidiInputDevices() const { return static_cast<int32_t>(inputs_.size()); }
    int32_t NumberOfMidiOutputDevices() const { return static_cast<int32_t>(outputs_.size()); }
    // nullptr outside the list.
    std::shared_ptr<WindowsMidiInputInfoKit> InputDevice(int32_t index) const;
    std::shared_ptr<WindowsMidiOutputInfoKit> OutputDevice(int32_t index) const;

    // Raises every queued event of every open device, on this thread; a loss of the MIDI service
    // is raised first, on this object.
    void Idle();
    // The MIDI service went away (or stopped answering, `hung`): every open device closes, and
    // its close event follows. A listing made once a service runs again opens a new client.
    virtual void Event_ServerLost(bool /*hung*/) {}
    int32_t DataLost() const;
    int32_t EventsLost() const;
    // What the MIDI server reported that can lose or repeat a message between programs, counted
    // while the back-end's client runs and over the back-end's life (across clients made anew):
    // the server's xruns in which a client was late (not those of the server's own late
    // wake-ups, which lose nothing between programs), and process cycles the program's own
    // client was late for or missed. JACK's asynchronous mode does not wait for a late client,
    // so a message may be lost or read twice then. 0 where the back-end has neither.
    int32_t Xruns() const;
    int32_t LateCycles() const;
    // How often the server's period changed (a cycle's frames then count anew), likewise.
    int32_t PeriodChanges() const;
    // The server's frames a second, where it runs in process cycles; 0 elsewhere.
    uint32_t SampleRate() const;
    // The server that serves the devices: jackd, PipeWire's JACK server, or another (a test's).
    enum class Server { Other, Jackd, PipeWire };
    Server ServerKind() const;
    // The server tells some of what happened in a cycle (its xruns) on a thread of its own,
    // some time later. Settle asks it to tell everything up to now and gives a ticket (0: all
    // told already); Settled(ticket) answers true once it has, or once it never will (the
    // server went). Neither waits.
    uint64_t Settle();
    bool Settled(uint64_t ticket) const;
    // Settlings that ended without the server having told everything within a bound: what
    // happened in those cycles cannot be vouched for. Counted like Xruns.
    int32_t Untold() const;
    int32_t Lasterror() const { return lasterror_; }
    // Readable while received data wait for Idle (see DeviceService::wakeFd); -1 for none.
    int WakeHandle() const;
    // Whether the peer port of that identity (a device's PeerIdentity) was seen to go away, or
    // the MIDI service or our client that saw it is gone; false for 0. A port that comes back
    // under the same name is another port.
    bool PeerGone(uint64_t identity) const;
    // Whether that port went with the MIDI service itself: the client that found it is gone
    // (the server stopped, was restarted or stopped answering).
    bool ServiceGone(uint64_t identity) const;
    // While a device's received-data or DataSent event is raised, where the MIDI service runs
    // in process cycles (JACK): the cycle in which the message crossed it, as the first frame of
    // that cycle (frame times wrap: compare differences). Received data were read from the
    // peer's port in it; a DataSent message was handed over in it, so the peer could read it in
    // that cycle at the earliest, and anything it sent in answer can be read only in a later
    // one. Empty otherwise. The events of one device come in order; across devices, a DataSent
    // is raised before any data read in a later cycle.
    std::optional<uint32_t> EventCycle() const { return eventCycle_; }

  protected:
    // A device object's listing, which never waits on the MIDI server.
    struct DeviceObject {};
    explicit WindowsMidiKit(DeviceObject);
    std::shared_ptr<DeviceService> service_;
    std::vector<std::string> inputs_, outputs_;
    int32_t lasterror_ = 0;
    std::optional<uint32_t> eventCycle_;
};

class WindowsMidiInputKit : public WindowsMidiKit {
  public:
    WindowsMidiInputKit();
    ~WindowsMidiInputKit() override;
    // Connects input device DeviceID of this object's list; BufferSize is the byte size of
    // its receive ring. DeviceOpen or DeviceOpenFailed follows through Idle.
    void Open(int32_t DeviceID, int32_t BufferSize);
    // Data are queued from Start on (also while the open is under way).
    void Start();
    // Disconnects; DeviceClose follows through Idle. Closing a closed device does nothing.
    void Close();
    // Which registration of the peer's port this device is connected to: the same for every
    // open of one port while it lives, another once that port was unregistered (even if one of
    // the same name came back) or the MIDI service or our client was made anew. 0 from Open
    // until its DeviceOpen event.
    uint64_t PeerIdentity() const { return peerIdentity_; }
    // Where the MIDI service runs in process cycles (JACK): the latest cycle through which
    // everything the device read has been raised, as its first frame; none before the first
    // cycle after Start, or while the device is not open.
    std::optional<uint32_t> HeardThrough() const;

    virtual void Event_DeviceOpen() {}
    // The open did not happen; Lasterror holds why.
    virtual void Event_DeviceOpenFailed() {}
    virtual void Event_DeviceClose() {}
    // The connected port went away; DeviceClose follows.
    virtual void Event_DeviceGone() {}
    virtual void Event_DeviceData(int32_t /*timestamp*/, int32_t /*status*/, int32_t /*data1*/,
                                  int32_t /*data2*/) {}
    virtual void Event_DeviceLongData(int32_t /*timestamp*/, const std::string& /*data*/) {}
    // A byte stream the device could not make a message of (a data byte without status).
    virtual void Event_DeviceError(int32_t /*timestamp*/, int32_t /*status*/, int32_t /*data1*/,
                                   int32_t /*data2*/) {}
    // A system-exclusive message cut short by another status byte: the bytes received.
    virtual void Event_DeviceLongError(int32_t /*timestamp*/, const std::string& /*data*/) {}

  private:
    void openFailed(int32_t error);
    std::shared_ptr<DeviceSlot> slot_;
    uint64_t peerIdentity_ = 0;
    friend class DeviceService;
};

class WindowsMidiOutputKit : public WindowsMidiKit {
  public:
    WindowsMidiOutputKit();
    ~WindowsMidiOutputKit() override;
    // DeviceOpen or DeviceOpenFailed follows through Idle.
    void Open(int32_t DeviceID);
    // Gives queued output a bounded time to leave, counts what could not (EventsLost for short
    // messages, DataLost for whole ones), then disconnects; DeviceClose follows through Idle.
    // None of that waits here.
    void Close();
    // The low 8 bits of each argument; a 1-, 2- or 3-byte message by the status byte. Queued
    // from Open on; what is queued while the device has no connection waits for one.
    void SendMessage(int32_t status, int32_t data1, int32_t data2);
    // The whole string, one message, queued as one piece (at most kMaxSysex bytes).
    void SendData(const std::string& data);
    // As WindowsMidiInputKit::PeerIdentity.
    uint64_t PeerIdentity() const { return peerIdentity_; }
    // The other programs' ports ("client:port") connected to the port this device is connected
    // to, which send there too; not this program's own ports. As the back-end last looked (it
    // looks again on every change of the connections), so it never waits on the MIDI server.
    // None while the device is not open.
    std::vector<std::string> OtherSenders() const;

    virtual void Event_DeviceOpen() {}
    virtual void Event_DeviceOpenFailed() {}
    virtual void Event_DeviceClose() {}
    virtual void Event_DeviceGone() {}
    // Raised once a SendData message has been handed to the peer (in EventCycle, where known).
    virtual void Event_DeviceDataSent() {}
    // Never raised by these back-ends; kept for the handler's slot.
    virtual void Event_DevicePositionCallback() {}

  private:
    void openFailed(int32_t error);
    std::shared_ptr<DeviceSlot> slot_;
    uint64_t peerIdentity_ = 0;
    friend class DeviceService;
};

// The bytes of s as upper-case hex, two digits a byte, a blank after each ("F0 7E ").
std::string EncodingToHexKit(const std::string& s);

} // namespace midikit
