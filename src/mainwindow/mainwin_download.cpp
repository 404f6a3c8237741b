// The firmware download keys. The transfer is the protocol core's; these keys start it, push
// a block on demand and tell the box to enter and leave its loader. The state of a download
// is midisr's downfw with the enabled flags of "Select File" and "Reset":
//   Locked  (not running, "Select File" off)  - as the window opens, after "Reset" or a cancel
//   Ready   (not running, "Select File" on)   - after "Enable", or a download's end
//   Running (running, "Reset" off)            - from the first block to the end block
// While the output refuses the blocks of a running download "Reset" is on: it gives the
// download up, without the end block, and the box is told to leave its loader.

#include <QPushButton>

#include "mainwindow/mainwin.h"
#include "protocol/midisr.h"

namespace mainwindow {

void main::Download_Action() {
    Firmware->setEnabled(true);
    midisr::cmd7e(0x09);
    midisr::cmd7e(0x11); // the revision tells the user which loader answered
}

void main::Firmware_Action() {
    if (!midisr::state().downfw) midisr::initdownfware();
    // Read again: the chooser may have started a download, or been cancelled.
    if (midisr::state().downfw) {
        KReset->setEnabled(false);
        midisr::binsend();
    } else {
        Firmware->setEnabled(false);
    }
}

void main::KReset_Action() {
    if (midisr::state().downfw) midisr::abandondownload();
    Firmware->setEnabled(false);
    midisr::cmd7e(0x03);
}

} // namespace mainwindow
