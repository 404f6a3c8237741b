#pragma once
// The simulated box: answers the program's requests the way the real box does, records every
// message it receives, and plays MIDI Time Code while "playing". Transport-agnostic: feed it
// bytes with receive(), it answers through the send function. Adapters below put it on the
// loopback back-ends; jackbox.h puts it on a JACK server.
//
//   midikit::loopback::DeviceLoopbackGuard lb;
//   boxsim::Box box;
//   boxsim::DeviceLoopbackBox link(box, *lb, "box");  // devices "box:out" (input) and "box:in" (output)

#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace midikit::loopback {
class LoopbackCore;
class LoopbackDevices;
class VirtualSource;
class VirtualDestination;
class VirtualInputDevice;
class VirtualOutputDevice;
} // namespace midikit::loopback

namespace boxsim {

using Bytes = std::vector<uint8_t>;

// The box's own 7-bit packing of its private messages (kept apart from the program's).
Bytes pack7(std::span<const uint8_t> data);
Bytes unpack7(std::span<const uint8_t> packed, std::size_t n);
// F0 7E 7F cmd n packed F7.
Bytes sysex7e(uint8_t cmd, std::span<const uint8_t> data);

class Box {
public:
    Box();
    ~Box();
    std::function<void(const Bytes&)> send; // where the box's answers go

    // Bytes as they arrive (a message, several, or a piece of a system-exclusive message).
    void receive(std::span<const uint8_t> bytes);

    // What the box holds.
    std::array<uint8_t, 33>& block(int number); // 5, 6 or 12
    Bytes revision{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}; // 6 or 10 bytes
    uint8_t gpin = 0x5A;
    uint8_t gpout = 0;
    bool answer = true; // false: a dead box that hears but never answers
    // A slow box answers each firmware block this long after it (where the box runs on a Qt
    // thread: the loopbacks and the raw MIDI device); and one acknowledgement may never come:
    // that of firmware block number withholdAck, counted from 0 (-1: none is withheld).
    int ackDelayMs = 0;
    int withholdAck = -1;
    // The acknowledgement of firmware block number repeatAck goes twice (-1: none does), the
    // second through sendAgain where set (JACK: in the next cycle, as a program sees it when it
    // reads a late box's buffer of the last cycle again), else straight after the first.
    int repeatAck = -1;
    std::function<void(const Bytes&)> sendAgain;
    // On JACK: firmware block number loseBlock never reaches the box (-1: none is lost), as a
    // box misses a message the program handed over in a cycle the box was late for.
    int loseBlock = -1;

    // What the box received.
    std::vector<Bytes> received;  // every whole message, in order
    std::vector<Bytes> firmware;  // the data of each firmware block (command 04)
    int commits = 0;              // command 07
    int resets = 0;               // command 03
    int enables = 0;              // command 09
    bool playing() const { return timer_.isActive(); }
    int frames() const { return frames_; } // position in frames at 25 fps

private:
    void handle(const Bytes& msg);
    void handle7e(const Bytes& msg);
    void handleMmc(const Bytes& msg);
    void quarterFrame();
    void out(Bytes msg);

    std::array<std::array<uint8_t, 33>, 3> blocks_{};
    Bytes partial_;
    bool inSysex_ = false;
    int firmwareBlocks_ = 0; // every one this box got (firmware may be cleared)
    QTimer timer_;
    int frames_ = 0;
    int piece_ = 0;
};

// The box as a source and a destination of a core loopback ("box" as model, name given).
class CoreLoopbackBox {
public:
    CoreLoopbackBox(Box& box, midikit::loopback::LoopbackCore& core, const std::string& name = "Box Port",
                    const std::string& model = "Quorel");
    std::shared_ptr<midikit::loopback::VirtualSource> source;           // what the box says
    std::shared_ptr<midikit::loopback::VirtualDestination> destination; // what the box hears
};

// The box as an input device "<name>:out" and an output device "<name>:in" of a device loopback.
class DeviceLoopbackBox {
public:
    DeviceLoopbackBox(Box& box, midikit::loopback::LoopbackDevices& devices, const std::string& name = "box");
    std::shared_ptr<midikit::loopback::VirtualInputDevice> input;   // the program opens it to hear the box
    std::shared_ptr<midikit::loopback::VirtualOutputDevice> output; // the program opens it to talk to the box
};

} // namespace boxsim
