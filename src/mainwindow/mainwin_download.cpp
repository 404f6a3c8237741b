// The firmware download keys. The transfer is the protocol core's; these keys start it, push
// a block on demand and tell the box to enter and leave its loader. The state of a download
// is midisr's downfw with the enabled flags of "Select File" and "Reset":
//   Locked  (not running, "Select File" off)  - as the window opens, after "Reset" or a cancel
//   Ready   (not running, "Select File" on)   - after "Enable", or a download's end
//   Running (running, "Reset" off)            - from the first block to the end block
// While a running download cannot go on by itself (the output refuses its blocks, or nothing
// moved for a few seconds: the box's caption says "Download stalled") "Reset" is on: it gives
// the download up, without the end block, and the box is told to leave its loader. A download
// that ended without its end block (given up, or ended by the engine, which says why) reads
// "Download not finished" until the next one starts; the engine then leaves the keys Locked.

#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "mainwindow/mainwin.h"
#include "protocol/midisr.h"

namespace mainwindow {

void main::Download_Action() {
    Firmware->setEnabled(true);
    midisr::cmd7e(0x09);
    midisr::cmd7e(0x11); // the revision tells the user which loader answered
}

void main::Firmware_Action() {
    const QPointer<main> self(this);
    if (!midisr::state().downfw) midisr::initdownfware();
    // The chooser and its messages ran the event loop: this window may have gone meanwhile.
    if (!self) return;
    // Read again: the chooser may have started a download, or been cancelled.
    if (midisr::state().downfw) {
        watchDownload();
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

void main::watchDownload() {
    if (!downloadWatch_) {
        downloadWatch_ = new QTimer(this);
        downloadWatch_->setInterval(500);
        connect(downloadWatch_, &QTimer::timeout, this, [this] {
            if (!midisr::fwwatch(midisr::fwnow())) downloadWatch_->stop();
        });
    }
    downloadWatch_->start();
}

} // namespace mainwindow
