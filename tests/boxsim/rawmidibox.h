#pragma once
// The simulated box behind a raw MIDI device, as a real box sits behind its USB MIDI port:
// in the test machine the box reads and writes the bytes of a snd-virmidi device
// (/dev/snd/midiC0D0), and programs reach it through the sequencer client in front of that
// device ("Virtual Raw MIDI 0-0"). The box runs on the Qt main thread.

#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "boxsim/box.h"

namespace boxsim {

// Splits a raw MIDI byte stream, cut anywhere by the reads, into whole messages: SysEx from F0
// to F7, channel messages (running status written out in full), system common messages, and
// real-time bytes at once wherever they fall, even inside another message.
class RawMidiParser {
  public:
    void feed(std::span<const uint8_t> bytes, const std::function<void(const Bytes&)>& message);

  private:
    Bytes msg_;            // the message being gathered
    std::size_t need_ = 0; // its length; 0 while gathering SysEx
    bool sysex_ = false;
    uint8_t running_ = 0; // status the next data bytes belong to
};

class RawMidiBox {
  public:
    explicit RawMidiBox(Box& box);
    ~RawMidiBox();
    // Opens the device; false with a reason.
    bool open(const std::string& device, std::string& error);
    // Takes in what has arrived.
    void pump();

  private:
    void flush();
    Box& box_;
    int fd_ = -1;
    RawMidiParser parser_;
    Bytes pending_; // what the device has not taken yet
    std::unique_ptr<QSocketNotifier> readable_, writable_;
};

} // namespace boxsim
