#pragma once
// Program-side objects of the Windows-style device classes for kit tests: an input and an
// output device that record every event they raise, a finder by device name, and a wait that
// runs Idle, as the program's pump does.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/midikit/device/devicekit.h"
#include "support/midibytes.h"
#include "support/waitfor.h"

namespace testsupport {

// What an input and an output both raise. `log` holds the events in the order raised ("open",
// "data 90 3C 7F ", "long 20", "sent", "close", ...); gone, open-failure and server-loss events
// are kept apart, with what tells them.
template <typename Device> struct RecordingDevice : Device {
    void Event_DeviceOpen() override {
        ++opens;
        log.push_back("open");
    }
    void Event_DeviceOpenFailed() override { failures.push_back(this->Lasterror()); }
    void Event_DeviceClose() override {
        ++closes;
        log.push_back("close");
    }
    void Event_DeviceGone() override { gones.push_back(closes); }
    void Event_ServerLost(bool hung) override { losses.push_back(hung); }

    std::vector<std::string> log;
    int opens = 0, closes = 0;
    std::vector<int32_t> failures; // Lasterror at each failed open
    std::vector<int> gones;        // the closes raised before each gone event
    std::vector<bool> losses;      // hung, for each loss told to this object
};

struct RecordingInput : RecordingDevice<midikit::WindowsMidiInputKit> {
    void Event_DeviceData(int32_t, int32_t s, int32_t d1, int32_t d2) override {
        shorts.push_back({uint8_t(s), uint8_t(d1), uint8_t(d2)});
        log.push_back("data " + midikit::EncodingToHexKit(textOf(shorts.back())));
    }
    void Event_DeviceLongData(int32_t, const std::string& data) override {
        log.push_back("long " + std::to_string(data.size()));
        longs.push_back(bytesOf(data));
    }
    void Event_DeviceError(int32_t, int32_t s, int32_t d1, int32_t d2) override {
        log.push_back("error " +
                      midikit::EncodingToHexKit(textOf({uint8_t(s), uint8_t(d1), uint8_t(d2)})));
    }
    void Event_DeviceLongError(int32_t, const std::string& data) override {
        log.push_back("longerror " + midikit::EncodingToHexKit(data));
    }

    std::vector<KitBytes> shorts, longs;
};

struct RecordingOutput : RecordingDevice<midikit::WindowsMidiOutputKit> {
    void Event_DeviceDataSent() override { log.push_back("sent"); }
};

// The index of the device `name` in kit's list of inputs (or outputs); -1 when not listed.
inline int32_t deviceIndex(const midikit::WindowsMidiKit& kit, const std::string& name,
                           bool input) {
    const int32_t n = input ? kit.NumberOfMidiInputDevices() : kit.NumberOfMidiOutputDevices();
    for (int32_t i = 0; i < n; ++i)
        if ((input ? kit.InputDevice(i)->Name : kit.OutputDevice(i)->Name) == name) return i;
    return -1;
}

// waitFor, with a pass of the device events before each look at `pred`.
template <typename Pred>
bool pumpFor(midikit::WindowsMidiKit& kit, Pred pred, int timeoutMs = 5000) {
    return waitFor(
        [&] {
            kit.Idle();
            return pred();
        },
        timeoutMs);
}

} // namespace testsupport
