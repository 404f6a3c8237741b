#pragma once
// The Windows-style back-end of the ports window (DevicePorts) and its device classes: an
// input and an output device that write their state rows at the bottom of their own traffic
// log, hand what they receive to the protocol core and tell their owner when they open or
// close. Their events are raised by the kit's Idle on the main thread (the event pump,
// midithread.h), one at a time, in the order the device reported them.

#include <QPointer>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "midiports/ports.h"
#include "platform/midikit/device/devicekit.h"

class midithread;

namespace midiports {
class DevicePorts;
class TrafficLog;
} // namespace midiports

class MyWindowsMidiInputKit : public midikit::WindowsMidiInputKit {
  public:
    // The log that takes this device's rows and the back-end whose lamp it lights; set before
    // the device is opened. Either may be gone when an event comes.
    QPointer<midiports::TrafficLog> list;
    QPointer<midiports::DevicePorts> owner;
    // The device's name, remembered under "midiin" once the open has happened.
    std::string name;

    void Event_DeviceLongError(int32_t timestamp, const std::string& data) override;
    void Event_DeviceLongData(int32_t timestamp, const std::string& data) override;
    void Event_DeviceError(int32_t timestamp, int32_t status, int32_t data1,
                           int32_t data2) override;
    void Event_DeviceOpen() override;
    void Event_DeviceClose() override;
    void Event_DeviceData(int32_t timestamp, int32_t status, int32_t data1, int32_t data2) override;
    // The open's outcome when it came after winopenmidiin returned: a row, the lamp off (a
    // reopen may have lit it) and the error's message box.
    void Event_DeviceOpenFailed() override;
    // The device's port went away: a row; the close event follows.
    void Event_DeviceGone() override;
};

class MyWindowsMidiOutputKit : public midikit::WindowsMidiOutputKit {
  public:
    QPointer<midiports::TrafficLog> list;
    QPointer<midiports::DevicePorts> owner;
    std::string name; // remembered under "midiout" once the open has happened
    // The owner's count of long messages sent when this device was made: those sent on it
    // follow, and each DataSent tells of the next of them.
    uint64_t longsBefore = 0;
    uint64_t longsHanded = 0;

    void Event_DevicePositionCallback() override;
    void Event_DeviceDataSent() override;
    void Event_DeviceOpen() override;
    void Event_DeviceClose() override;
    void Event_DeviceOpenFailed() override;
    void Event_DeviceGone() override;
};

// The ports window's device enumerator: a loss of the MIDI service gets one row at the bottom
// of its log, before the open devices' close rows.
class MyWindowsMidiKit : public midikit::WindowsMidiKit {
  public:
    QPointer<midiports::TrafficLog> list;

    void Event_ServerLost(bool hung) override;
};

namespace midiports {

class DevicePorts final : public Ports {
  public:
    using MidiMessageBlock = platform::MidiMessageBlock;

    // pump raises the devices' events; it reads kit() on each pass.
    DevicePorts(PortsView view, midithread* pump, std::function<void()> bothOpen);

    void refresh() override { winRefreshmidi(); }
    // The open keys: close when the lamp is lit, else open the chosen device (or ask for one).
    void winminopen() { isOpen(Port::Input) ? close(Port::Input) : open(Port::Input); }
    void winmoutopen() { isOpen(Port::Output) ? close(Port::Output) : open(Port::Output); }
    bool outlong(const MidiMessageBlock& block) override { return winoutlong(block); }
    void outshort(const MidiMessageBlock& block) override { winoutshort(block); }
    std::pair<int32_t, int32_t> lost() const override;
    quorel::LinkFacts link() const override;
    bool portWentAway(uint64_t identity) const override;
    bool serviceWentAway(uint64_t identity) const override;
    bool roadSettled() override;
    // The output device's OtherSenders while its lamp is lit; kept current by the back-end's
    // worker, so a download step never waits on the server for it.
    std::vector<std::string> otherSenders() const override;
    uint64_t longsSent() const override { return longsSent_; }
    std::optional<uint32_t> handedOver(uint64_t number) const override;
    bool listenedFor(uint64_t number, std::chrono::milliseconds span) const override;
    std::optional<uint32_t> heardIn() const override { return heardIn_; }
    void release() override;

    // Reopens a remembered device as a new window does: the lamp is lit at once, and a
    // failure that the device reports later turns it off again.
    bool reopen(Port port, const std::string& name);

    void winRefreshmidi();
    void winoutshort(const MidiMessageBlock& block);
    // True when the message went to the service without error.
    bool winoutlong(const MidiMessageBlock& block);
    void winmidierror(int32_t kind);
    bool winopenmidiin(const std::string& name);
    bool winopenmidiout(const std::string& name);
    // The devices' open and close events.
    void minopened();
    void minclosed();
    void moutopened();
    void moutclosed();
    // An output device handed long message `number` over in `cycle`.
    void handed(uint64_t number, std::optional<uint32_t> cycle);
    // The input device hands a received message to the protocol core, read in `cycle`.
    void hearing(std::optional<uint32_t> cycle) { heardIn_ = cycle; }

    const std::shared_ptr<midikit::WindowsMidiKit>& kit() const { return winmidi; }

  private:
    void open(Port port);
    void close(Port port);
    // After a send failed with `error`, before its message box: closes the failed output and the
    // input and turns both lamps off, unless the queue was only full.
    void closeAfterFailedSend(int32_t error, const std::shared_ptr<MyWindowsMidiOutputKit>& output,
                              const std::shared_ptr<MyWindowsMidiInputKit>& input);
    void wake();

    midithread* pump_;
    std::function<void()> bothOpen_;
    bool released_ = false;
    std::shared_ptr<midikit::WindowsMidiKit> winmidi;
    std::shared_ptr<MyWindowsMidiInputKit> wininput;
    std::shared_ptr<MyWindowsMidiOutputKit> winOutput;
    uint64_t inputGaps_ = 0; // changes whenever the input closes or goes
    uint64_t longsSent_ = 0;
    uint64_t settling_ = 0; // the kit's ticket while the road settles
    // The cycles the latest long messages were handed over in, by number.
    std::map<uint64_t, uint32_t> handedOver_;
    std::optional<uint32_t> heardIn_;
};

} // namespace midiports
