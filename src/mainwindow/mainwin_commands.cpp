// The commands the main window sends: transport, locate, revision, GPIO outputs, and the
// key that brings up the ports window.

#include "controls/keybd.h"
#include "mainwindow/mainwin.h"
#include "platform/memoryblock.h"
#include "protocol/midisr.h"

namespace mainwindow {

void main::showmidiio_Action() {
    quorel::midiio();
    portsWindowControls().show();
}

bool main::locatek_MouseDown(int32_t, int32_t) {
    keybd::instance().poz->setcaption(lastlocate);
    keybd::instance().ShowModal();
    // The keypad is only hidden, never closed, so it is still there to ask.
    keybd& pad = keybd::instance();
    if (pad.kvalid) {
        lastlocate = pad.poz->caption;
        locatek->setlit(true);
        midisr::midilocate(lastlocate);
    }
    return true;
}

bool main::kcmd_MouseDown(kcmd_t& element, int32_t, int32_t) {
    if (element.Index == 0)
        midisr::midicmd1(3);
    else if (element.Index == 1)
        midisr::midicmd1(1);
    return false;
}

bool main::revbox_MouseDown(int32_t, int32_t) {
    midisr::cmd7e(0x11);
    return false;
}

void main::gpout_action(uint8_t value) {
    // Referring to the ports window makes one when none is open; a new one has its output
    // lamp off, so nothing is sent then.
    quorel::midiio();
    if (!portsWindowControls().outputLit())
        return;
    platform::MidiMessageBlock block(40);
    block[3] = 0x0A;
    block[4] = 0x01;
    block[5] = value;
    midisr::midi8bit(block);
}

} // namespace mainwindow
