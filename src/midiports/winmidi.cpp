// The Windows-style back-end of the ports window: listing, opening and toggling the devices,
// sending to the output device, and the device events that light the lamps, write the state
// rows and hand received data to the protocol core. The port layer uses it when no ALSA
// sequencer client can be made and a JACK server runs (midiio::chooseBackend).
#include <QComboBox>
#include <QPointer>

#include "controls/kelkey.h"
#include "midiports/midiio.h"
#include "midiports/midithread.h"
#include "midiports/trafficlog.h"
#include "midiports/winmidi.h"
#include "platform/desktop.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "protocol/windowapi.h"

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
    midisr::parsemidistr(data);
}

void MyWindowsMidiInputKit::Event_DeviceError(int32_t timestamp, int32_t status, int32_t data1,
                                              int32_t data2) {
    addRow(list,
           "Input: Error " + H(status) + " " + H(data1) + " " + H(data2) + " " + H(timestamp));
}

void MyWindowsMidiInputKit::Event_DeviceOpen() {
    addRow(list, "Input: Open");
    if (!name.empty()) config::putconfig("midiin", name);
    midiio::instance().minopened();
}

void MyWindowsMidiInputKit::Event_DeviceOpenFailed() {
    addRow(list, "Input: Open Error " + std::to_string(Lasterror()));
    midiio::instance().minclosed();
    platform::desktop().messageBox(errorText(true, Lasterror()));
}

void MyWindowsMidiInputKit::Event_DeviceGone() {
    addRow(list, "Input: " + name + " went away");
}

void MyWindowsMidiInputKit::Event_DeviceClose() {
    addRow(list, "Input: Closed");
    midiio::instance().minclosed();
}

void MyWindowsMidiInputKit::Event_DeviceData(int32_t, int32_t status, int32_t data1,
                                             int32_t data2) {
    platform::MidiMessageBlock block(3);
    block[0] = static_cast<uint8_t>(status);
    block[1] = static_cast<uint8_t>(data1);
    block[2] = static_cast<uint8_t>(data2);
    midisr::parsemidi(block);
}

void MyWindowsMidiOutputKit::Event_DevicePositionCallback() {
    addRow(list, "Output: Position Callback");
}

void MyWindowsMidiOutputKit::Event_DeviceDataSent() {}

void MyWindowsMidiOutputKit::Event_DeviceOpen() {
    addRow(list, "Output: Open");
    if (!name.empty()) config::putconfig("midiout", name);
    midiio::instance().moutopened();
}

void MyWindowsMidiOutputKit::Event_DeviceOpenFailed() {
    addRow(list, "Output: Open Error " + std::to_string(Lasterror()));
    midiio::instance().moutclosed();
    platform::desktop().messageBox(errorText(false, Lasterror()));
}

void MyWindowsMidiOutputKit::Event_DeviceGone() {
    addRow(list, "Output: " + name + " went away");
}

void MyWindowsMidiOutputKit::Event_DeviceClose() {
    addRow(list, "Output: Close");
    midiio::instance().moutclosed();
}

void MyWindowsMidiKit::Event_ServerLost(bool hung) {
    addRow(list, hung ? "MIDI server does not answer" : "MIDI server went away");
}

// The window's routines.

void midiio::winRefreshmidi() {
    for (QComboBox* combo : {midiin, MidiOut}) {
        combo->clear();
        combo->addItem(QStringLiteral("Select"));
        combo->setCurrentIndex(0);
    }
    auto kit = std::make_shared<MyWindowsMidiKit>();
    kit->list = &inLog();
    winmidi = kit;
    for (int32_t i = 0; i < winmidi->NumberOfMidiInputDevices(); ++i)
        midiin->addItem(QString::fromStdString(winmidi->InputDevice(i)->Name));
    for (int32_t i = 0; i < winmidi->NumberOfMidiOutputDevices(); ++i)
        MidiOut->addItem(QString::fromStdString(winmidi->OutputDevice(i)->Name));
    // The devices' events reach their handlers only through the pump.
    if (midithread1) midithread1->Run();
}

void midiio::winoutshort(const MidiMessageBlock& block) {
    if (!moutopen->lit || !winOutput) return;
    const auto output = winOutput;
    output->SendMessage(block.byteAt(0), block.byteAt(1), block.byteAt(2));
    if (const int32_t error = output->Lasterror()) {
        const QPointer<midiio> self(this);
        const auto input = wininput;
        platform::desktop().messageBox(std::to_string(error));
        // The lamps follow the close events.
        if (self) self->closeAfterFailedSend(output, input, false);
    }
}

bool midiio::winoutlong(const MidiMessageBlock& block) {
    if (!moutopen->lit || !winOutput) {
        platform::desktop().messageBox("Midi Output Not Open");
        return false;
    }
    const auto output = winOutput;
    output->SendData(std::string(reinterpret_cast<const char*>(block.data()), block.size()));
    if (!output->Lasterror()) return true;
    const QPointer<midiio> self(this);
    const auto input = wininput;
    winmidierror(0);
    if (self) self->closeAfterFailedSend(output, input, true);
    return false;
}

void midiio::closeAfterFailedSend(const std::shared_ptr<MyWindowsMidiOutputKit>& output,
                                  const std::shared_ptr<MyWindowsMidiInputKit>& input,
                                  bool lampsNow) {
    // The failure's message box ran the event loop: a server that went meanwhile has closed
    // the devices already, and a device the window no longer holds is none of its business.
    // What is still the window's and still open closes; the lamps are looked at anew.
    if (output && output == winOutput) {
        output->Close();
        if (lampsNow) moutopen->setlit(false);
    }
    if (input == wininput) {
        if (input) input->Close();
        if (lampsNow) minopen->setlit(false);
    }
    if (midithread1) midithread1->wake();
}

void midiio::winmidierror(int32_t kind) {
    if (kind == 0)
        platform::desktop().messageBox(errorText(false, winOutput ? winOutput->Lasterror() : 0));
    else
        platform::desktop().messageBox(errorText(true, wininput ? wininput->Lasterror() : 0));
}

bool midiio::winopenmidiin(const std::string& name) {
    // Without this back-end in use there is no device to reopen.
    if (backend() != Backend::Device || !winmidi) return false;
    if (firstNamed(
            winmidi->NumberOfMidiInputDevices(),
            [this](int32_t i) { return winmidi->InputDevice(i); }, name) < 0)
        return false;
    wininput = std::make_shared<MyWindowsMidiInputKit>();
    wininput->list = &inLog();
    wininput->name = name;
    // The device object lists the devices anew; its own index of the name is the one that
    // opens that device even if others came or went since the listing.
    MyWindowsMidiInputKit& device = *wininput;
    device.Open(firstNamed(
                    device.NumberOfMidiInputDevices(),
                    [&device](int32_t i) { return device.InputDevice(i); }, name),
                65536);
    if (device.Lasterror()) {
        winmidierror(1);
        return false;
    }
    // The open goes on in the back-end; its event (DeviceOpen, or DeviceOpenFailed) comes
    // through the pump, which raises what is queued already without waiting for its tick.
    if (midithread1) midithread1->wake();
    device.Start();
    if (device.Lasterror()) {
        winmidierror(1);
        // An open input that delivers nothing would light the lamp for nothing: closed, and
        // dropped with the events it queued, so the lamp never shows it.
        device.Close();
        wininput.reset();
        return false;
    }
    return true;
}

bool midiio::winopenmidiout(const std::string& name) {
    if (backend() != Backend::Device || !winmidi) return false;
    if (firstNamed(
            winmidi->NumberOfMidiOutputDevices(),
            [this](int32_t i) { return winmidi->OutputDevice(i); }, name) < 0)
        return false;
    winOutput = std::make_shared<MyWindowsMidiOutputKit>();
    winOutput->list = &outLog();
    winOutput->name = name;
    MyWindowsMidiOutputKit& device = *winOutput;
    device.Open(firstNamed(
        device.NumberOfMidiOutputDevices(), [&device](int32_t i) { return device.OutputDevice(i); },
        name));
    if (device.Lasterror()) {
        winmidierror(0);
        return false;
    }
    if (midithread1) midithread1->wake();
    return true;
}

void midiio::minopened() {
    minopen->setlit(true);
    if (moutopen->lit) quorel::mainwin().rqallconfig();
}

void midiio::moutopened() {
    moutopen->setlit(true);
    if (minopen->lit) quorel::mainwin().rqallconfig();
}

void midiio::minclosed() {
    minopen->setlit(false);
}

void midiio::moutclosed() {
    moutopen->setlit(false);
}

void midiio::winminopen() {
    if (minopen->lit) {
        if (wininput) wininput->Close();
        minopen->setlit(false);
        if (midithread1) midithread1->wake();
    } else if (chosenRow(midiin) - 1 == -1) {
        platform::desktop().messageBox("Please select an input device.");
    } else {
        // The lamp is lit by the device's open event.
        winopenmidiin(midiin->currentText().toStdString());
    }
}

void midiio::winmoutopen() {
    if (moutopen->lit) {
        if (winOutput) winOutput->Close();
        moutopen->setlit(false);
        if (midithread1) midithread1->wake();
    } else if (chosenRow(MidiOut) - 1 == -1) {
        platform::desktop().messageBox("Please select an output device.");
    } else {
        winopenmidiout(MidiOut->currentText().toStdString());
    }
}

void midiio::makeMidithread() {
    midithread1 = new midithread(this);
}

void midiio::killMidithread() {
    if (midithread1) midithread1->Kill();
}
