// The selector table, the selectors' set-up at start, and both roads of configuration: the
// read (midisr::rqallconfig, then updconf for every table reply) and the write (each selector's own).

#include <QComboBox>
#include <QGroupBox>
#include <QListWidget>
#include <QSignalBlocker>

#include "controls/mselect.h"
#include "mainwindow/mainwin.h"
#include "protocol/midisr.h"

namespace mainwindow {

const std::vector<SelectorRow>& selectorTable() {
    using W = SelectorRow::Width;
    static const std::vector<SelectorRow> table = {
        {"rs422dir", &main::rs422dir, "RS422 Direction", {"Output", "Input"}, 6, 10,
         &main::iconfig, 10, W::desc, false},
        {"reference", &main::reference, "Reference", {"Video", "LTC", "USB Midi"}, 5, 0,
         &main::Uconfig, 0, W::w100, true},
        {"vidrate1", &main::vidrate1, "Ref Rate",
         {"25 fps", "30 fps", "24 fps", "24.98 fps", "29.97 fps", "23.98 fps"}, 5, 7,
         &main::Uconfig, 7, W::w100, false},
        {"tcgstd", &main::tcgstd, "Timecode Standard", {"PAL 25", "SMPTE", "FILM 24i", "SMPTE Drop"},
         5, 2, &main::Uconfig, 2, W::w100, true},
        {"mmididrv", &main::mmididrv, "Midi Driver", {"Class Driver", "Nuendo"}, 5, 6,
         &main::Uconfig, 6, W::w100, true},
        {"tcsource", &main::tcsource, "Timecode Source",
         {"Virtual Mcn", "RS-422", "USB Midi", "LTC Reader"}, 5, 1, &main::Uconfig, 1, W::w100,
         true},
        {"midiid", &main::midiid, "Midi ID",
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16",
          "7F-All"},
         12, 6, &main::mconfig, 6, W::w100, true},
        {"onpoz", &main::onpoz, "On Poz Change", {"Off", "Full Repeat", "Full Change", "MMC Locate"},
         12, 2, &main::mconfig, 2, W::w100, true},
        {"miditc", &main::miditc, "MTC Timecode", {"On", "Off"}, 12, 1, &main::mconfig, 1,
         W::w100, true},
        {"tallyrq", &main::tallyrq, "Tally Rq", {"None", "Record", "Input & Mute", "All"}, 12, 3,
         &main::mconfig, 3, W::w100, true},
        {"rxlocate", &main::rxlocate, "Rx Locate Cmd", {"Locate", "Position"}, 12, 4,
         &main::mconfig, 4, W::w100, true},
        {"mreccmd", &main::mreccmd, "Record Cmds", {"Virtual Mcn", "RS422", "USB Midi"}, 12, 5,
         &main::mconfig, 5, W::w100, true},
        {"connector", &main::connector, "Connector",
         {"Follow In/Out", "Controller O/P", "Device I/P"}, 5, 4, &main::Uconfig, 4, W::w100, true},
        {"devid", &main::devid, "Device ID",
         {"Cmd Port", "Nuendo SS", "Nuendo TM", "3324", "DA-88", "A-500", "Virtual VTR",
          "Bonsaidrive", "Protools", "X-Dubber"},
         5, 3, &main::Uconfig, 3, W::none, true},
        {"ireccmd", &main::ireccmd, "Record Cmds", {"Virtual Mcn", "RS-422", "USB Midi"}, 6, 20,
         &main::iconfig, 20, W::none, true},
        {"ireclen", &main::ireclen, "Record Length",
         {"8 Track", "16 Track", "24 Track", "32 Track", "40 Track", "48 Track", "56 Track",
          "64 Track"},
         6, 5, &main::iconfig, 5, W::none, true},
        {"stopcmd", &main::stopcmd, "Stop Cmd", {"Stop", "Jog @ Zero"}, 6, 3, &main::iconfig, 3,
         W::none, true},
    };
    return table;
}

void setListIndex(mselect& selector, int value) {
    // The mirrors hold any byte the box reports; one with no row behind it shows no choice
    // rather than reaching past the list.
    const int row = value >= 0 && value < selector.Cb1->count() ? value : -1;
    // Qt reports a change when "no row" is set on a list that shows none; only a real
    // change may raise the selector's change handling (rs422dir's runs the mode logic).
    if (row != selector.Cb1->currentIndex())
        selector.Cb1->setCurrentIndex(row);
}

void main::setupSelectors() {
    // The USB column below midiid and the RS-422 column beside it are restacked one
    // selector height apart, from midiid's top (t) and height (h).
    int32_t t = 0;
    int32_t h = 0;
    int32_t usbLeft = 0;
    int32_t rsLeft = 0;
    auto moveBelow = [&](mselect* s, int32_t left, int n) { setLeftTop(s, left, t + n * h); };

    for (const SelectorRow& row : selectorTable()) {
        mselect* s = this->*row.control;
        const std::string name = row.name;
        if (row.width == SelectorRow::Width::desc)
            s->setwidth(Desc->width());
        else if (row.width == SelectorRow::Width::w100)
            s->setwidth(100);
        if (name == "connector") {
            setLeftTop(s, windowRect(s).left(), windowRect(midiid).top());
            rsLeft = windowRect(s).left();
        }
        if (name == "devid")
            moveBelow(s, rsLeft, 1);
        else if (name == "ireccmd")
            moveBelow(s, rsLeft, 2);
        else if (name == "ireclen")
            moveBelow(s, rsLeft, 3);
        else if (name == "stopcmd")
            moveBelow(s, rsLeft, 4);
        s->GB1->setTitle(QString::fromUtf8(row.caption));
        {
            // Adding the first row is no choice of the program's: the list shows no row
            // until an index is set, and rs422dir and vidrate1 get none at start.
            const QSignalBlocker quiet(s->Cb1);
            for (const char* option : row.options)
                s->Cb1->addItem(QString::fromUtf8(option));
            s->Cb1->setCurrentIndex(-1);
        }
        if (row.index0)
            setListIndex(*s, 0);
        if (name == "midiid") {
            t = windowRect(s).top();
            h = s->height();
            usbLeft = windowRect(s).left();
        } else if (name == "onpoz") {
            moveBelow(s, usbLeft, 1);
        } else if (name == "miditc") {
            moveBelow(s, usbLeft, 2);
        } else if (name == "tallyrq") {
            moveBelow(s, usbLeft, 3);
        } else if (name == "rxlocate") {
            moveBelow(s, usbLeft, 4);
        }
        s->Type = row.block;
        s->offset = row.offset;
        if (name == "mreccmd")
            moveBelow(s, usbLeft, 5);
    }
}

void main::updconf() {
    midisr::state().update = true;
    const std::pair<mselect*, uint8_t> order[] = {
        {reference, uconfig_[0]}, {tcsource, uconfig_[1]}, {tcgstd, uconfig_[2]},
        {devid, uconfig_[3]},     {connector, uconfig_[4]}, {mmididrv, uconfig_[6]},
        {vidrate1, uconfig_[7]},  {ireclen, iconfig_[5]},   {ireccmd, iconfig_[20]},
        {stopcmd, iconfig_[3]},   {rs422dir, iconfig_[10]}, {miditc, mconfig_[1]},
        {onpoz, mconfig_[2]},     {tallyrq, mconfig_[3]},   {rxlocate, mconfig_[4]},
        {mreccmd, mconfig_[5]},   {midiid, mconfig_[6]},
    };
    // The order matters: rs422dir's change runs the mode logic, which sets tcsource,
    // ireccmd or mreccmd; what it sets before its own turn comes stands.
    for (auto [selector, value] : order)
        setListIndex(*selector, value);
    upddesc();
    midisr::state().update = false;
}

} // namespace mainwindow
