// The commands the main window sends: transport, locate, revision, GPIO outputs, and the
// key that brings up the ports window.

#include <QPointer>

#include "controls/keybd.h"
#include "mainwindow/mainwin.h"
#include "platform/memoryblock.h"
#include "protocol/midisr.h"

namespace mainwindow {

void main::showmidiio_Action() {
    quorel::midiio().showWindow();
}

bool main::locatek_MouseDown(int32_t, int32_t) {
    // Ask the keypad that was shown, not the accessor: a keypad that went away meanwhile
    // (the application's end) is Abort, where a fresh one would say OK on 00:00:00:00.
    const QPointer<keybd> pad = &keybd::instance();
    pad->poz->setcaption(lastlocate);
    pad->ShowModal();
    if (pad && pad->kvalid) {
        lastlocate = pad->poz->caption;
        // A locate the message cannot carry is refused (and said so): nothing was located.
        if (midisr::locatefits(lastlocate)) locatek->setlit(true);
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
    if (!quorel::midiio().outputOpen())
        return;
    platform::MidiMessageBlock block(40);
    block[3] = 0x0A;
    block[4] = 0x01;
    block[5] = value;
    midisr::midi8bit(block);
}

} // namespace mainwindow
