/*
 * Holds a position in frames, shown as timecode text, plus a transport state. cmdin maps a command
 * code to a tally code, a speed, the cued and record flags, and the statusarray bytes. parsestatus
 * goes the other way, from received status bytes back to tally, record and cued. s9in2x maps 9-pin
 * CMD-2 bytes onto cmdin codes. Every position change goes through update, so the caption is
 * always derived from frames and tcstd.
 */
#include "controls/tckey.h"

#include <algorithm>

#include "protocol/kelsr.h"

tckey::tckey(QWidget* parent) : kelkey(parent) {}

void tckey::setframes(double f) {
    frames = f;
    update();
}

void tckey::update() {
    caption = kelsr::frms2str(frames, tcstd);
    redraw();
}

void tckey::setstd(int32_t std) {
    tcstd = std;
    // The current text is re-read under the new standard, so the shown time is kept and the frame
    // count changes.
    frames = kelsr::str2frms(caption, std);
    update();
}

void tckey::inc() {
    frames += 1;
    update();
}

void tckey::dec() {
    frames -= 1;
    update();
}

void tckey::setpoz(const std::string& text) {
    frames = kelsr::str2frms(text, tcstd);
    update();
}

void tckey::adjpoz() {
    // Play at speed 100 adds one frame a call; the ±3000 speeds add or take thirty.
    if (speed != 0) setframes(frames + speed / 100);
}

// Frames stays as it was, and nothing is redrawn until the next update.
void tckey::init() {
    lit = true;
    caption = "00:00:00:00";
}

void tckey::cmdin(int32_t code) {
    switch (code) {
    case 1:
        tally = 1;
        speed = 0;
        break;
    case 2:
        tally = 2;
        speed = 0;
        break;
    case 3:
        tally = 3;
        speed = 100;
        break;
    case 4:
        tally = 4;
        speed = -100;
        break;
    case 5:
        tally = 5;
        speed = 3000;
        break;
    case 6:
        tally = 6;
        speed = -3000;
        break;
    // Code 11 is code 1 with the cued flag set.
    case 11:
        tally = 1;
        speed = 0;
        cued = true;
        break;
    case 18:
        // Codes 18 and 19 leave the speed alone. Record stays set only if the speed was already
        // 100.
        record = true;
        break;
    case 19:
        record = false;
        break;
    default:
        break;
    }
    // Any moving code clears cued.
    if (speed != 0) cued = false;
    // Recording survives only while playing.
    if (speed != 100) record = false;
    updstatusarray();
}

void tckey::settally(int32_t code) {
    // tallychange is raised only on a real change; a repeated code leaves it as it was.
    if (code == tally) return;
    tally = code;
    tallychange = true;
}

void tckey::updstatusarray() {
    // Bytes 1 and 2 are rewritten for tallies 1 to 6. Any other tally keeps their old values, and
    // the record and cued bits are then ORed in again.
    switch (tally) {
    case 1:
        statusarray[1] = 0xA0;
        statusarray[2] = 0x02;
        break;
    case 2:
        statusarray[1] = 0x80;
        statusarray[2] = 0x12;
        break;
    case 3:
        statusarray[1] = 0x81;
        statusarray[2] = 0x80;
        break;
    case 4:
        statusarray[1] = 0x80;
        statusarray[2] = 0x0C;
        break;
    case 5:
        statusarray[1] = 0x84;
        statusarray[2] = 0x00;
        break;
    case 6:
        statusarray[1] = 0x88;
        statusarray[2] = 0x04;
        break;
    default:
        break;
    }
    if (record) {
        statusarray[1] |= 0x02;
        statusarray[4] = 0x10;
    } else {
        statusarray[4] = 0x00;
    }
    if (cued) statusarray[2] |= 0x01;
}

void tckey::setrecord(bool on) {
    record = on;
    updstatusarray();
}

void tckey::rec2status(std::span<const uint8_t> bytes) {
    // The first byte lands at index 5 and the second at index 12; any further bytes are ignored.
    if (bytes.size() > 0) statusarray[5] = bytes[0];
    if (bytes.size() > 1) statusarray[12] = bytes[1];
}

void tckey::parsestatus(std::span<const uint8_t> msg) {
    if (msg.empty()) return;
    // The data count says how many status bytes follow; a short array gives only those
    // it holds.
    const size_t n = std::min<size_t>(msg[0] & 0x0F, msg.size() - std::min<size_t>(2, msg.size()));
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
        if (statusarray[i] != msg[i + 2]) {
            statusarray[i] = msg[i + 2];
            changed = true;
        }
    }
    if (!changed) return;
    statuschange = true;

    statstr.clear();
    // Later tests overwrite earlier ones, so Local wins over No Ref, and No Ref over No Tape.
    if (statusarray[0] & 0x20) statstr = "No Tape";
    if (statusarray[0] & 0x10) statstr = "No Ref";
    if (statusarray[0] & 0x01) statstr = "Local";

    // The mask drops the record bit 0x02 and the top bits. So 0x81, 0xA0, 0x84 and 0x88, as
    // updstatusarray writes them, map back to tallies 3, 1, 5 and 6. 0x80, written for tallies 2
    // and 4, leaves the tally unchanged.
    switch (statusarray[1] & 0x3D) {
    case 0x01:
        settally(3);
        break;
    case 0x04:
        settally(5);
        break;
    case 0x08:
        settally(6);
        break;
    case 0x20:
        settally(1);
        break;
    default:
        break;
    }
    // Either record bit counts, matching the two that updstatusarray sets.
    record = (statusarray[1] & 0x02) != 0 || (statusarray[4] & 0x10) != 0;
    cued = (statusarray[2] & 0x01) != 0;
}

void tckey::parsepoztally(std::span<const uint8_t> msg) {
    // A position needs all four time bytes; a shorter array leaves it as it is.
    if (msg.size() < 6) return;
    // The bytes are read from index 5 down to 2, so the message's last time byte comes first in
    // the text.
    setpoz(kelsr::bcd2text(msg[5]) + ":" + kelsr::bcd2text(msg[4]) + ":" + kelsr::bcd2text(msg[3]) +
           ":" + kelsr::bcd2text(msg[2]));
}

// The request byte is not used; the tally always carries four time bytes taken from the caption.
std::string tckey::buildpoztally(uint8_t) {
    std::string s;
    s += static_cast<char>(0x74);
    s += static_cast<char>(0x04);
    return kelsr::appendtcstr(s, caption);
}

std::string tckey::buildstatustally(uint8_t request) {
    const size_t first = request >> 4;
    // Only the status bytes there are; the count byte tells how many were sent.
    const size_t n = std::min<size_t>(request & 0x0F, statusarray.size() - first);
    std::string s;
    // The count byte reports how many status bytes follow.
    s += static_cast<char>(0x70 + n);
    s += static_cast<char>(0x20);
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>(statusarray[first + i]);
    return s;
}

void tckey::s9in2x(std::span<const uint8_t> msg) {
    if (msg.size() < 2) return;
    // CMD-2 selects the action. 0x21 acts only when followed by 0x40, and 0x31 also takes the
    // position carried in the message.
    switch (msg[1]) {
    case 0x00:
        cmdin(1);
        break;
    case 0x01:
        cmdin(3);
        break;
    case 0x10:
        cmdin(5);
        break;
    case 0x20:
        cmdin(6);
        break;
    case 0x21:
        if (msg.size() > 2 && msg[2] == 0x40) cmdin(4);
        break;
    case 0x31:
        cmdin(11);
        parsepoztally(msg);
        break;
    case 0x64:
        setrecord(false);
        break;
    case 0x65:
        setrecord(true);
        break;
    default:
        break;
    }
}
