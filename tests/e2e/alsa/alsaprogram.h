#pragma once
// What the end-to-end tests over the kernel's sequencer share: the box behind a virtual raw
// MIDI device, the user's opening of both keys, and what the box got of a download.
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "boxsim/box.h"
#include "boxsim/rawmidibox.h"
#include "controls/kelkey.h"
#include "midiports/midiio.h"
#include "protocol/midisr.h"
#include "support/fakes.h"
#include "support/waitfor.h"

namespace alsae2e {

using testsupport::Bytes;

template <typename Pred> bool until(Pred pred, int timeoutMs = 20000) {
    return testsupport::waitFor(pred, timeoutMs);
}

// The simulated box behind the first virtual raw MIDI device, as a box sits behind its USB
// MIDI port; the program reaches it through the device's kernel client.
struct RawBox {
    static constexpr const char* row = "Virtual Raw MIDI 0-0:VirMIDI 0-0";
    boxsim::Box box;
    boxsim::RawMidiBox raw{box};
    std::string error;
    bool open() { return raw.open("/dev/snd/midiC0D0", error); }
};

// Chooses the row in both port lists and opens what is closed, as the user's clicks do.
inline void openBoth(midiio& ports, const std::string& row) {
    for (QComboBox* list : {ports.midiin, ports.MidiOut}) {
        const int at = list->findText(QString::fromStdString(row));
        ASSERT_GE(at, 0) << row;
        list->setCurrentIndex(at);
    }
    if (!ports.minopen->lit) ports.minopen->MouseDown(1, 1);
    if (!ports.moutopen->lit) ports.moutopen->MouseDown(1, 1);
    ASSERT_TRUE(ports.minopen->lit && ports.moutopen->lit);
}

// The firmware the box got, joined; the end block adds nothing.
inline Bytes joined(const boxsim::Box& box) {
    Bytes out;
    for (const auto& block : box.firmware)
        out.insert(out.end(), block.begin(), block.end());
    return out;
}

// Whether the box got an end block (an empty firmware block).
inline bool gotEndBlock(const boxsim::Box& box) {
    for (const auto& block : box.firmware)
        if (block.empty()) return true;
    return false;
}

// Runs the event loop until a revision request sent now has reached the box: what the program
// sent before it has arrived too (the kernel keeps the order). False when it did not arrive.
inline bool fenced(const boxsim::Box& box) {
    const std::size_t from = box.received.size();
    midisr::cmd7e(0x11);
    return until([&] {
        for (std::size_t i = from; i < box.received.size(); ++i)
            if (box.received[i] == Bytes{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7}) return true;
        return false;
    });
}

// Runs the event loop until the box has that many firmware blocks or the download ended; false
// once no block has reached the box for 10 s (a download held for good), however busy the
// machine.
inline bool reaches(const boxsim::Box& box, std::size_t blocks = SIZE_MAX) {
    std::size_t seen = box.firmware.size();
    QDeadlineTimer quiet(10000);
    while (box.firmware.size() < blocks && midisr::state().downfw) {
        if (box.firmware.size() != seen) {
            seen = box.firmware.size();
            quiet.setRemainingTime(10000);
        }
        if (quiet.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace alsae2e
