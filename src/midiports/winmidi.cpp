// The Windows-style back-end of the ports window: listing, opening and toggling the devices,
// sending to the output device, and the device events that light the lamps, write the state
// rows and hand received data to the protocol core. The port layer uses it when no ALSA
// sequencer client can be made and a JACK server runs (midiio::chooseBackend).
#include "midiports/winmidi.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "midiports/midithread.h"
#include "midiports/trafficlog.h"
#include "platform/desktop.h"
#include "protocol/config.h"
#include "protocol/midisr.h"

using midiports::DevicePorts;
using midiports::Port;

namespace {

// An Int32 as upper-case hex without leading zeros; a negative one as its 32-bit pattern.
std::string H(int32_t value) {
    static const char digits[] = "0123456789ABCDEF";
    auto v = static_cast<uint32_t>(value);
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return out;
}

void addRow(const QPointer<midiports::TrafficLog>& list, const char* text) {
    if (list) list->append(text);
}

void addRow(const QPointer<midiports::TrafficLog>& list, const std::string& text) {
    if (list) list->append(text);
}

// A box shown from a device event would wait inside the pump's pass and hold back the events
// queued behind that one, the other side's close among them, and so their lamps: it comes up
// once the pass is over.
void tellAfterThePass(std::string text) {
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [text = std::move(text)] { platform::desktop().messageBox(text); });
}

// The message box text of a device error: the number and what it means.
std::string errorText(bool input, int32_t error) {
    if (input) return std::to_string(error) + (error == 4 ? ": Input In Use" : ": Input unknown");
    return std::to_string(error) + (error == 1 ? ": Output In Use" : ": Output unknown");
}

// The first device of the list whose name is name; -1 for none.
template <typename Info> int32_t firstNamed(int32_t count, Info info, const std::string& name) {
    for (int32_t i = 0; i < count; ++i)
        if (auto device = info(i); device && device->Name == name) return i;
    return -1;
}

} // namespace

// Device events.

void MyWindowsMidiInputKit::Event_DeviceLongError(int32_t timestamp, const std::string& data) {
    addRow(list, "Input: Long Error " + H(timestamp) + " " + midikit::EncodingToHexKit(data));
}

void MyWindowsMidiInputKit::Event_DeviceLongData(int32_t, const std::string& data) {
    const QPointer<midiports::DevicePorts> to = owner;
    if (to) to->hearing(EventCycle());
    midisr::parsemidistr(data);
    if (to) to->hearing({});
}

void MyWindowsMidiInputKit::Event_DeviceError(int32_t timestamp, int32_t status, int32_t data1,
                                              int32_t data2) {
    addRow(list,
           "Input: Error " + H(status) + " " + H(data1) + " " + H(data2) + " " + H(timestamp));
}

void MyWindowsMidiInputKit::Event_DeviceOpen() {
    addRow(list, "Input: Open");
    if (!name.empty()) config::putconfig("midiin", name);
    if (owner) owner->minopened();
}

void MyWindowsMidiInputKit::Event_DeviceOpenFailed() {
    addRow(list, "Input: Open Error " + std::to_string(Lasterror()));
    if (owner) owner->minclosed();
    tellAfterThePass(errorText(true, Lasterror()));
}

void MyWindowsMidiInputKit::Event_DeviceGone() {
    addRow(list, "Input: " + name + " went away");
}

void MyWindowsMidiInputKit::Event_DeviceClose() {
    addRow(list, "Input: Closed");
    if (owner) owner->minclosed();
}

void MyWindowsMidiInputKit::Event_DeviceData(int32_t, int32_t status, int32_t data1,
                                             int32_t data2) {
    platform::MidiMessageBlock block(3);
    block[0] = static_cast<uint8_t>(status);
    block[1] = static_cast<uint8_t>(data1);
    block[2] = static_cast<uint8_t>(data2);
    const QPointer<midiports::DevicePorts> to = owner;
    if (to) to->hearing(EventCycle());
    midisr::parsemidi(block);
    if (to) to->hearing({});
}

void MyWindowsMidiOutputKit::Event_DevicePositionCallback() {
    addRow(list, "Output: Position Callback");
}

void MyWindowsMidiOutputKit::Event_DeviceDataSent() {
    ++longsHanded;
    if (owner) owner->handed(longsBefore + longsHanded, EventCycle());
}

void MyWindowsMidiOutputKit::Event_DeviceOpen() {
    addRow(list, "Output: Open");
    if (!name.empty()) config::putconfig("midiout", name);
    if (owner) owner->moutopened();
}

void MyWindowsMidiOutputKit::Event_DeviceOpenFailed() {
    addRow(list, "Output: Open Error " + std::to_string(Lasterror()));
    if (owner) owner->moutclosed();
    tellAfterThePass(errorText(false, Lasterror()));
}

void MyWindowsMidiOutputKit::Event_DeviceGone() {
    addRow(list, "Output: " + name + " went away");
}

void MyWindowsMidiOutputKit::Event_DeviceClose() {
    addRow(list, "Output: Close");
    if (owner) owner->moutclosed();
}

void MyWindowsMidiKit::Event_ServerLost(bool hung) {
    addRow(list, hung ? "MIDI server does not answer" : "MIDI server went away");
}

// The back-end's routines.

DevicePorts::DevicePorts(PortsView view, midithread* pump, std::function<void()> bothOpen)
    : Ports(std::move(view)), pump_(pump), bothOpen_(std::move(bothOpen)) {}

void DevicePorts::wake() {
    if (pump_) pump_->wake();
}

void DevicePorts::winRefreshmidi() {
    for (QComboBox* combo : {view_.inputs, view_.outputs}) {
        combo->clear();
        combo->addItem(QStringLiteral("Select"));
        combo->setCurrentIndex(0);
    }
    auto kit = std::make_shared<MyWindowsMidiKit>();
    kit->list = view_.inLog;
    winmidi = kit;
    for (int32_t i = 0; i < winmidi->NumberOfMidiInputDevices(); ++i)
        view_.inputs->addItem(QString::fromStdString(winmidi->InputDevice(i)->Name));
    for (int32_t i = 0; i < winmidi->NumberOfMidiOutputDevices(); ++i)
        view_.outputs->addItem(QString::fromStdString(winmidi->OutputDevice(i)->Name));
    // Each list shows the device its open side holds, so the key pressed off and on opens that
    // one again; "Select" when it is no longer listed by its name.
    const auto show = [](QComboBox* list, const std::string& name) {
        const int row =
            list->findText(QString::fromStdString(name), Qt::MatchExactly | Qt::MatchCaseSensitive);
        list->setCurrentIndex(row < 0 ? 0 : row);
    };
    if (isOpen(Port::Input) && wininput) show(view_.inputs, wininput->name);
    if (isOpen(Port::Output) && winOutput) show(view_.outputs, winOutput->name);
    // The devices' events reach their handlers only through the pump.
    if (pump_) pump_->Run();
}

void DevicePorts::winoutshort(const MidiMessageBlock& block) {
    if (!isOpen(Port::Output) || !winOutput) return;
    const auto output = winOutput;
    output->SendMessage(block.byteAt(0), block.byteAt(1), block.byteAt(2));
    if (const int32_t error = output->Lasterror()) {
        // Closed before the box waits, so the lamps show it meanwhile.
        closeAfterFailedSend(error, output, wininput);
        platform::desktop().messageBox(std::to_string(error));
    }
}

bool DevicePorts::winoutlong(const MidiMessageBlock& block) {
    if (!isOpen(Port::Output) || !winOutput) {
        platform::desktop().messageBox("Midi Output Not Open");
        return false;
    }
    const auto output = winOutput;
    output->SendData(std::string(reinterpret_cast<const char*>(block.data()), block.size()));
    const int32_t error = output->Lasterror();
    if (!error) {
        ++longsSent_;
        return true;
    }
    // Read before the close clears it; the box comes once both sides and their lamps are off.
    const std::string text = errorText(false, error);
    closeAfterFailedSend(error, output, wininput);
    platform::desktop().messageBox(text);
    return false;
}

void DevicePorts::closeAfterFailedSend(int32_t error,
                                       const std::shared_ptr<MyWindowsMidiOutputKit>& output,
                                       const std::shared_ptr<MyWindowsMidiInputKit>& input) {
    // A full queue is no dead device: what it holds goes once the connection carries it again.
    if (error == midikit::kDevQueueFull) return;
    // The lamps go off with the close, not with the close events: the pump raises those only
    // after whatever box the failure brings has been dismissed.
    if (output) output->Close();
    setOpen(Port::Output, false);
    if (input) input->Close();
    setOpen(Port::Input, false);
    wake();
}

void DevicePorts::winmidierror(int32_t kind) {
    if (kind == 0)
        platform::desktop().messageBox(errorText(false, winOutput ? winOutput->Lasterror() : 0));
    else
        platform::desktop().messageBox(errorText(true, wininput ? wininput->Lasterror() : 0));
}

bool DevicePorts::winopenmidiin(const std::string& name) {
    if (!winmidi) return false;
    if (firstNamed(
            winmidi->NumberOfMidiInputDevices(),
            [this](int32_t i) { return winmidi->InputDevice(i); }, name) < 0)
        return false;
    // Held here: the failures' message boxes run the event loop, which may replace or drop
    // the back-end's own reference.
    const auto device = std::make_shared<MyWindowsMidiInputKit>();
    device->list = view_.inLog;
    device->owner = this;
    device->name = name;
    wininput = device;
    // The device object lists the devices anew; its own index of the name is the one that
    // opens that device even if others came or went since the listing.
    device->Open(firstNamed(
                     device->NumberOfMidiInputDevices(),
                     [&device](int32_t i) { return device->InputDevice(i); }, name),
                 65536);
    if (device->Lasterror()) {
        winmidierror(1);
        return false;
    }
    // The open goes on in the back-end; its event (DeviceOpen, or DeviceOpenFailed) comes
    // through the pump, which raises what is queued already without waiting for its tick.
    wake();
    device->Start();
    if (const int32_t error = device->Lasterror()) {
        // An open input that delivers nothing would light the lamp for nothing: closed, and
        // dropped with the events it queued before the box can run a pass, so the lamp never
        // shows it.
        device->Close();
        if (wininput == device) wininput.reset();
        platform::desktop().messageBox(errorText(true, error));
        return false;
    }
    return true;
}

bool DevicePorts::winopenmidiout(const std::string& name) {
    if (!winmidi) return false;
    if (firstNamed(
            winmidi->NumberOfMidiOutputDevices(),
            [this](int32_t i) { return winmidi->OutputDevice(i); }, name) < 0)
        return false;
    const auto device = std::make_shared<MyWindowsMidiOutputKit>();
    device->list = view_.outLog;
    device->owner = this;
    device->name = name;
    device->longsBefore = longsSent_;
    winOutput = device;
    device->Open(firstNamed(
        device->NumberOfMidiOutputDevices(),
        [&device](int32_t i) { return device->OutputDevice(i); }, name));
    if (device->Lasterror()) {
        winmidierror(0);
        return false;
    }
    wake();
    return true;
}

bool DevicePorts::reopen(Port port, const std::string& name) {
    const bool opened = port == Port::Input ? winopenmidiin(name) : winopenmidiout(name);
    if (opened) setOpen(port, true);
    return opened;
}

// A device's event after the window let go of its MIDI objects changes nothing.
void DevicePorts::minopened() {
    if (released_) return;
    setOpen(Port::Input, true);
    if (isOpen(Port::Output) && bothOpen_) bothOpen_();
}

void DevicePorts::moutopened() {
    if (released_) return;
    setOpen(Port::Output, true);
    if (isOpen(Port::Input) && bothOpen_) bothOpen_();
}

void DevicePorts::minclosed() {
    ++inputGaps_;
    if (!released_) setOpen(Port::Input, false);
}

void DevicePorts::moutclosed() {
    if (!released_) setOpen(Port::Output, false);
}

void DevicePorts::open(Port port) {
    QComboBox* list = port == Port::Input ? view_.inputs : view_.outputs;
    if (chosenRow(list) - 1 == -1)
        platform::desktop().messageBox(port == Port::Input ? "Please select an input device."
                                                           : "Please select an output device.");
    else if (port == Port::Input)
        // The lamp is lit by the device's open event.
        winopenmidiin(list->currentText().toStdString());
    else
        winopenmidiout(list->currentText().toStdString());
}

void DevicePorts::close(Port port) {
    if (port == Port::Input) {
        ++inputGaps_;
        if (wininput) wininput->Close();
    } else if (winOutput) {
        winOutput->Close();
    }
    setOpen(port, false);
    wake();
}

std::pair<int32_t, int32_t> DevicePorts::lost() const {
    if (!winmidi) return {0, 0};
    return {winmidi->DataLost(), winmidi->EventsLost()};
}

quorel::LinkFacts DevicePorts::link() const {
    quorel::LinkFacts f;
    f.output = isOpen(Port::Output) && winOutput ? winOutput->PeerIdentity() : 0;
    f.inputOpen = isOpen(Port::Input);
    f.inputGaps = inputGaps_;
    const auto [data, events] = lost();
    f.dataLost = data;
    f.eventsLost = events;
    if (winmidi) {
        f.xruns = winmidi->Xruns();
        f.lateCycles = winmidi->LateCycles();
        f.periodChanges = winmidi->PeriodChanges();
        f.untold = winmidi->Untold();
    }
    // A send only queues the message for a process cycle to come. Another server than these
    // (a test's) is taken for jackd, which can also repeat a message.
    f.road = winmidi && winmidi->ServerKind() == midikit::WindowsMidiKit::Server::PipeWire
                 ? quorel::Road::PipeWire
                 : quorel::Road::Jackd;
    return f;
}

bool DevicePorts::roadSettled() {
    if (!winmidi) return true;
    if (!settling_) {
        settling_ = winmidi->Settle();
        if (!settling_) return true;
    }
    if (!winmidi->Settled(settling_)) return false;
    settling_ = 0;
    return true;
}

namespace {
// Hand-overs kept: more than the output queue can hold at once.
constexpr std::size_t keptHandOvers = 4096;
} // namespace

void DevicePorts::handed(uint64_t number, std::optional<uint32_t> cycle) {
    if (!cycle) return;
    handedOver_[number] = *cycle;
    if (handedOver_.size() > keptHandOvers) handedOver_.erase(handedOver_.begin());
}

std::optional<uint32_t> DevicePorts::handedOver(uint64_t number) const {
    if (const auto at = handedOver_.find(number); at != handedOver_.end()) return at->second;
    // One too old to be kept went no later than the oldest kept.
    if (handedOver_.size() == keptHandOvers && number < handedOver_.begin()->first)
        return handedOver_.begin()->second;
    return {};
}

bool DevicePorts::listenedFor(uint64_t number, std::chrono::milliseconds span) const {
    const std::optional<uint32_t> handed = handedOver(number);
    if (!handed || !wininput || !winmidi || !isOpen(Port::Input)) return false;
    const std::optional<uint32_t> heard = wininput->HeardThrough();
    const uint32_t rate = winmidi->SampleRate();
    if (!heard || !rate) return false;
    // Frame times wrap: the difference is what counts.
    const auto since = static_cast<int64_t>(static_cast<int32_t>(*heard - *handed));
    return since * 1000 >= static_cast<int64_t>(rate) * span.count();
}

std::vector<std::string> DevicePorts::otherSenders() const {
    if (!isOpen(Port::Output) || !winOutput) return {};
    return winOutput->OtherSenders();
}

bool DevicePorts::portWentAway(uint64_t identity) const {
    return winmidi && winmidi->PeerGone(identity);
}

bool DevicePorts::serviceWentAway(uint64_t identity) const {
    return winmidi && winmidi->ServiceGone(identity);
}

void DevicePorts::release() {
    released_ = true;
    wininput.reset();
    winOutput.reset();
    winmidi.reset();
    settling_ = 0;
}
