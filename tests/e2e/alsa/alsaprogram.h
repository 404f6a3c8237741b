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
