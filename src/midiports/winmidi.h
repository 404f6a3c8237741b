#pragma once
// The Windows-style back-end's device classes: an input and an output device that write
// their state rows at the bottom of their own traffic log and hand what they receive to the
// protocol core. Their events are raised by the kit's Idle on the main thread (the event
// pump, midithread.h), one at a time, in the order the device reported them.

#include <QPointer>
#include <cstdint>
#include <string>

#include "platform/midikit/device/devicekit.h"

namespace midiports {
class TrafficLog;
}

class MyWindowsMidiInputKit : public midikit::WindowsMidiInputKit {
  public:
    // The log that takes this device's rows; set before the device is opened.
    QPointer<midiports::TrafficLog> list;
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
    std::string name; // remembered under "midiout" once the open has happened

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
