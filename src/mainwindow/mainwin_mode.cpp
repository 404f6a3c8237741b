// The operating mode and the description list. The mode lives only in the window: a click
// on a mode radio or a new RS-422 direction sets the selectors the mode implies (each writes
// itself to the box unless midisr.update holds it back), then the description is rebuilt.

#include <QComboBox>
#include <QGroupBox>
#include <QListWidget>

#include "controls/mselect.h"
#include "mainwindow/mainwin.h"

namespace mainwindow {
namespace {

constexpr int dirInput = 1; // rs422dir's row "Input"; any other row, or none, is "Output"

int chosen(const mselect* s) {
    return s->Cb1->currentIndex();
}

} // namespace

void main::Mode_Action(Mode_t& element) {
    umode = element.Index;
    mode2config();
}

void main::rs422dir_action1() {
    mode2config();
}

void main::mode2config() {
    // tcsource goes first: in mode 1 the box gets the source before the record commands.
    switch (umode) {
    case 0:
        setListIndex(*tcsource, 0); // "Virtual Mcn"
        break;
    case 1:
        if (chosen(rs422dir) == dirInput) {
            setListIndex(*tcsource, 2); // "USB Midi"
            setListIndex(*ireccmd, 2);  // "USB Midi"
        } else {
            setListIndex(*tcsource, 1); // "RS-422"
            setListIndex(*mreccmd, 1);  // "RS422"
        }
        break;
    case 2:
        setListIndex(*tcsource, 3); // "LTC Reader"
        break;
    default:
        break;
    }
    upddesc();
}

void main::upddesc() {
    const bool input = chosen(rs422dir) == dirInput;
    auto add = [this](const char* line) { Desc->addItem(QString::fromUtf8(line)); };

    Desc->clear();
    // The RS-422 column shows only what applies to the port's direction; hidden selectors
    // keep their places.
    rs422box->setTitle(input ? QStringLiteral("RS-422 Input") : QStringLiteral("RS-422 Output"));
    devid->setVisible(input);
    ireccmd->setVisible(input);
    ireclen->setVisible(!input);
    stopcmd->setVisible(!input);
    Mode[1]->setText(input ? QStringLiteral("RS422->Midi(USB)")
                           : QStringLiteral("Midi(USB) -> RS422"));
    if (input) {
        add("RS422 Input");
        switch (chosen(ireccmd)) {
        case 0:
            add("VM Track Arming from RS422");
            break;
        case 2:
            add("DAW Track Arming from RS422");
            break;
        default:
            break;
        }
    } else {
        add("RS422 Output");
    }

    switch (chosen(mreccmd)) {
    case 0:
        add("VM Track Arming from DAW");
        break;
    case 1:
        if (!input) add("RS422 Track Arming from DAW");
        break;
    case 2:
        add("DAW Track arming from DAW");
        break;
    default:
        break;
    }

    switch (chosen(tcsource)) {
    case 0:
        add("VM Controlled by DAW");
        add("DAW follows VM");
        if (input) add("VM Controlled by RS422");
        add("LTC O/P follows VM");
        break;
    case 1:
        add("DAW follows RS422");
        add("LTC O/P follows RS422");
        break;
    case 2:
        add("DAW controlled by RS422");
        add("LTC O/P follows DAW");
        break;
    case 3:
        add("DAW follows LTC I/P");
        add("LTC O/P follows LTC I/P");
        break;
    default:
        break;
    }

    if (!input) {
        switch (chosen(tcsource)) {
        case 0:
            add("RS422 Position from VM");
            break;
        case 2:
            add("RS422 Position from DAW");
            break;
        case 3:
            add("RS422 Position from LTC");
            break;
        default:
            break;
        }
    }
}

} // namespace mainwindow
