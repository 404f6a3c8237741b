// Arbitrary bytes from a peer into an input device: each record reaches the device service's
// produce() as the JACK process callback hands it an event, Idle() drains and parses what the
// ring holds, and every event raised is checked. Byte 0 picks the receive ring's size; then
// records of an operation byte, and for a send a length byte and that many bytes.
//   op % 4 == 0, 1  the peer sends one event
//   op % 4 == 2     Idle
//   op % 4 == 3     the input closes and opens again
// With no loss counted, every real-time byte sent while the input was open comes out as a
// short message of its own, wherever in the stream it fell.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/midikit/core/corekit.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/device/deviceservice.h"
#include "platform/midikit/device/loopback/loopbackdevices.h"
#include "records.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Bytes between F0 and where the message ends are data bytes, and the message fits the kit.
void checkSysex(const std::string& d, bool whole) {
    if (d.empty() || static_cast<uint8_t>(d.front()) != 0xF0)
        fail("a system-exclusive message that does not begin with F0");
    if (d.size() > midikit::kMaxSysex) fail("a system-exclusive message longer than the kit takes");
    const std::size_t end = whole ? d.size() - 1 : d.size();
    if (whole && (d.size() < 2 || static_cast<uint8_t>(d.back()) != 0xF7))
        fail("a whole system-exclusive message that does not end with F7");
    for (std::size_t i = 1; i < end; ++i)
        if (static_cast<uint8_t>(d[i]) & 0x80)
            fail("a status byte inside a system-exclusive message");
}

class Input final : public midikit::WindowsMidiInputKit {
public:
    void Event_DeviceOpen() override {
        if (isOpen) fail("opened twice without a close");
        isOpen = true;
    }
    void Event_DeviceClose() override {
        if (!isOpen) fail("closed without being open");
        isOpen = false;
    }
    void Event_DeviceData(int32_t, int32_t status, int32_t data1, int32_t data2) override {
        if (status < 0x80 || status > 0xFF || data1 < 0 || data1 > 0x7F || data2 < 0 ||
            data2 > 0x7F)
            fail("a short message out of range");
        if (status >= 0xF8) {
            if (data1 || data2) fail("a real-time message with data");
            ++realtime;
        }
    }
    void Event_DeviceLongData(int32_t, const std::string& data) override { checkSysex(data, true); }
    void Event_DeviceError(int32_t, int32_t status, int32_t data1, int32_t data2) override {
        if (status < 0 || status > 0xFF || data1 < 0 || data1 > 0xFF || data2 < 0 || data2 > 0xFF)
            fail("an error event with a value that is no byte");
    }
    void Event_DeviceLongError(int32_t, const std::string& data) override {
        checkSysex(data, false);
    }
    bool isOpen = false;
    long realtime = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    midikit::loopback::DeviceLoopbackGuard lb;
    auto peer = lb->addInput("peer");
    const int32_t ring = 64 << (data[0] % 12);
    long sentRealtime = 0;
    {
        Input in;
        auto open = [&] {
            in.Open(0, ring);
            in.Start();
            if (in.Lasterror()) fail("the loopback input did not open");
        };
        open();
        bool connected = true;
        FuzzRecords records{data, size, 1};
        while (records.more()) {
            switch (records.op() % 4) {
            case 0:
            case 1: {
                const auto sent = records.bytes();
                if (!sent) break;
                const std::vector<uint8_t> bytes(sent->begin(), sent->end());
                peer->send(bytes);
                if (connected)
                    for (uint8_t b : bytes)
                        sentRealtime += b >= 0xF8;
                break;
            }
            case 2:
                in.Idle();
                break;
            case 3:
                in.Close();
                connected = false;
                open();
                connected = true;
                break;
            }
        }
        for (int i = 0; i < 4; ++i)
            in.Idle();
        if (in.EventsLost() < 0 || in.DataLost() < 0) fail("a loss counter below zero");
        if (in.EventsLost() == 0 && in.DataLost() == 0 && in.realtime != sentRealtime)
            fail("real-time bytes lost or made up without a loss counted");
        in.Close();
        in.Idle();
        if (in.isOpen) fail("still open after Close and Idle");
    }
    return 0;
}
