// The operating mode and the description list, with both windows over the loopback and the
// simulated box: what a mode click or a direction pick writes to the box, what the
// description says for each set-up, and how a configuration read meets the mode.

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>

#include "boxlink_fixture.h"
#include "controls/mselect.h"

namespace boxlinktest {
namespace {

using Lines = std::vector<std::string>;

Lines rows(const QListWidget& list) {
    Lines out;
    for (int i = 0; i < list.count(); ++i)
        out.push_back(list.item(i)->text().toStdString());
    return out;
}

int shown(const mselect* s) {
    return s->Cb1->currentIndex();
}

// The user's pick in a selector (the combo box raises the same change for the user and code).
void pick(mselect* s, int row) {
    s->Cb1->setCurrentIndex(row);
}

class ModeTest : public BoxLinkFixture {};

struct DescCase {
    const char* what;
    int dir, ireccmd, mreccmd, tcsource; // -1: no row chosen
    Lines lines;
};

TEST_F(ModeTest, DescriptionSaysWhichSideDrivesWhich) {
    mainwindow::main& w = open();
    // Before the first rebuild the window shows its layout.
    EXPECT_EQ(w.Desc->count(), 0);
    EXPECT_EQ(w.Mode[1]->text(), "Untitled");
    EXPECT_EQ(w.rs422box->title(), "RS-422");
    for (mselect* s : {w.connector, w.devid, w.ireccmd, w.ireclen, w.stopcmd})
        EXPECT_FALSE(s->isHidden());

    const std::vector<DescCase> cases = {
        {"mode 1 with Output",
         0,
         0,
         1,
         1,
         {"RS422 Output", "RS422 Track Arming from DAW", "DAW follows RS422",
          "LTC O/P follows RS422"}},
        {"mode 1 with Input from the start-up values",
         1,
         2,
         0,
         2,
         {"RS422 Input", "DAW Track Arming from RS422", "VM Track Arming from DAW",
          "DAW controlled by RS422", "LTC O/P follows DAW"}},
        {"Input, RS-422 record cmds, RS422 arming",
         1,
         1,
         1,
         0,
         {"RS422 Input", "VM Controlled by DAW", "DAW follows VM", "VM Controlled by RS422",
          "LTC O/P follows VM"}},
        {"Output, virtual machine",
         0,
         0,
         0,
         0,
         {"RS422 Output", "VM Track Arming from DAW", "VM Controlled by DAW", "DAW follows VM",
          "LTC O/P follows VM", "RS422 Position from VM"}},
        {"Output, LTC",
         0,
         0,
         2,
         3,
         {"RS422 Output", "DAW Track arming from DAW", "DAW follows LTC I/P",
          "LTC O/P follows LTC I/P", "RS422 Position from LTC"}},
        {"no direction reads as Output",
         -1,
         0,
         2,
         2,
         {"RS422 Output", "DAW Track arming from DAW", "DAW controlled by RS422",
          "LTC O/P follows DAW", "RS422 Position from DAW"}},
        {"Input, VM arming from RS422, source RS-422",
         1,
         0,
         2,
         1,
         {"RS422 Input", "VM Track Arming from RS422", "DAW Track arming from DAW",
          "DAW follows RS422", "LTC O/P follows RS422"}},
        {"Input, nothing chosen elsewhere", 1, -1, -1, -1, {"RS422 Input"}},
    };
    for (const DescCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The direction first: its change runs the mode logic, which the other picks undo.
        w.rs422dir->Cb1->setCurrentIndex(c.dir);
        w.ireccmd->Cb1->setCurrentIndex(c.ireccmd);
        w.mreccmd->Cb1->setCurrentIndex(c.mreccmd);
        w.tcsource->Cb1->setCurrentIndex(c.tcsource);
        w.upddesc();
        EXPECT_EQ(rows(*w.Desc), c.lines);
        const bool input = c.dir == 1;
        EXPECT_EQ(w.rs422box->title(), input ? "RS-422 Input" : "RS-422 Output");
        EXPECT_EQ(w.Mode[1]->text(), input ? "RS422->Midi(USB)" : "Midi(USB) -> RS422");
        EXPECT_EQ(w.devid->isHidden(), !input);
        EXPECT_EQ(w.ireccmd->isHidden(), !input);
        EXPECT_EQ(w.ireclen->isHidden(), input);
        EXPECT_EQ(w.stopcmd->isHidden(), input);
        EXPECT_FALSE(w.connector->isHidden());
    }
    // Hiding moves nothing: the column keeps its gaps.
    EXPECT_EQ(w.windowRect(w.ireclen).top(), 256);
}

TEST_F(ModeTest, ModeOneWithInputWritesSourceThenRecordCmds) {
    mainwindow::main& w = open();
    pick(w.rs422dir, 1);
    // The direction is written; mode 0 wants "Virtual Mcn", which the source already shows.
    EXPECT_TRUE(waitFor([&] { return box.received.size() >= 2; }));
    settle();
    EXPECT_EQ(takeReceived(), (Lines{"F0 7E 7F 06 02 0A 01 00 F7", "F0 7E 7F 07 00 F7"}));

    w.Mode[1]->click();
    EXPECT_EQ(w.umode, 1);
    EXPECT_TRUE(waitFor([&] { return box.received.size() >= 4; }));
    settle();
    EXPECT_EQ(takeReceived(), (Lines{"F0 7E 7F 05 02 01 02 00 F7", "F0 7E 7F 07 00 F7",
                                     "F0 7E 7F 06 02 14 02 00 F7", "F0 7E 7F 07 00 F7"}));
    EXPECT_EQ(box.block(5)[1], 2);
    EXPECT_EQ(box.block(6)[20], 2);
    EXPECT_EQ(rows(*w.Desc),
              (Lines{"RS422 Input", "DAW Track Arming from RS422", "VM Track Arming from DAW",
                     "DAW controlled by RS422", "LTC O/P follows DAW"}));
    EXPECT_TRUE(desktop.messages.empty());
}

struct StepCase {
    const char* what;
    std::function<void(mainwindow::main&)> act;
    Lines sent;
    int tcsource;
};

TEST_F(ModeTest, ClicksAndDirectionPicksWriteWhatTheModeImplies) {
    mainwindow::main& w = open();
    // One road through the modes; each step starts where the one before left the window.
    const std::vector<StepCase> steps = {
        {"source by hand: written, description untouched",
         [](mainwindow::main& m) { pick(m.tcsource, 2); },
         {"F0 7E 7F 05 02 01 02 00 F7", "F0 7E 7F 07 00 F7"},
         2},
        {"a direction before any mode click applies mode 0",
         [](mainwindow::main& m) { pick(m.rs422dir, 0); },
         {"F0 7E 7F 06 02 0A 00 00 F7", "F0 7E 7F 07 00 F7", "F0 7E 7F 05 02 01 00 00 F7",
          "F0 7E 7F 07 00 F7"},
         0},
        {"mode 1 with Output: source RS-422, then USB record cmds RS422",
         [](mainwindow::main& m) { m.Mode[1]->click(); },
         {"F0 7E 7F 05 02 01 01 00 F7", "F0 7E 7F 07 00 F7", "F0 7E 7F 0C 02 05 01 00 F7",
          "F0 7E 7F 07 00 F7"},
         1},
        {"direction Input in mode 1: the direction, then the mode's two",
         [](mainwindow::main& m) { pick(m.rs422dir, 1); },
         {"F0 7E 7F 06 02 0A 01 00 F7", "F0 7E 7F 07 00 F7", "F0 7E 7F 05 02 01 02 00 F7",
          "F0 7E 7F 07 00 F7", "F0 7E 7F 06 02 14 02 00 F7", "F0 7E 7F 07 00 F7"},
         2},
        {"mode 2: LTC reader",
         [](mainwindow::main& m) { m.Mode[2]->click(); },
         {"F0 7E 7F 05 02 01 03 00 F7", "F0 7E 7F 07 00 F7"},
         3},
        {"mode 2 again: nothing changes, nothing is written",
         [](mainwindow::main& m) { m.Mode[2]->click(); },
         {},
         3},
        {"mode 0",
         [](mainwindow::main& m) { m.Mode[0]->click(); },
         {"F0 7E 7F 05 02 01 00 00 F7", "F0 7E 7F 07 00 F7"},
         0},
    };
    for (const StepCase& s : steps) {
        SCOPED_TRACE(s.what);
        const Lines descBefore = rows(*w.Desc);
        s.act(w);
        settle();
        EXPECT_EQ(takeReceived(), s.sent);
        EXPECT_EQ(shown(w.tcsource), s.tcsource);
        if (std::string(s.what).starts_with("source by hand")) {
            EXPECT_EQ(rows(*w.Desc), descBefore);
        }
    }
    EXPECT_EQ(w.umode, 0);
    EXPECT_EQ(rows(*w.Desc).back(), "LTC O/P follows VM");
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(ModeTest, AConfigurationReadShowsTheModesSourceAndSendsNothing) {
    mainwindow::main& w = open();
    box.block(5)[1] = 3; // LTC Reader
    box.block(6)[10] = 0;
    box.block(6)[20] = 0;

    // A whole read: the first reply moves the direction (no row -> Output) and the mode puts
    // the source at "Virtual Mcn"; the replies after it leave the direction and show the
    // box's source again.
    EXPECT_EQ(readConfiguration(w).size(), 6u);
    EXPECT_EQ(shown(w.rs422dir), 0);
    EXPECT_EQ(shown(w.tcsource), 3);

    struct ReadCase {
        const char* what;
        int mode; // -1: no click
        uint8_t boxDir;
        int tcsource, ireccmd;
    };
    const std::vector<ReadCase> cases = {
        {"mode 0, the box turned to Input", -1, 1, 0, 0},
        {"mode 1, the box turned to Output", 1, 0, 1, 0},
        {"mode 1, the box turned to Input", -1, 1, 2, 2},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mode >= 0) {
            w.Mode[c.mode]->click();
            settle();
            takeReceived();
        }
        // What the box holds now differs from what the window shows.
        box.block(5)[1] = 3;
        box.block(6)[10] = c.boxDir;
        box.block(6)[20] = 0;
        const uint8_t boxUsbRec = box.block(12)[5];
        // The box's block 6 from entry 8 carries the direction and the RS-422 record cmds.
        midisr::rqconfig(0x16, 8);
        EXPECT_TRUE(waitFor([&] { return shown(w.rs422dir) == c.boxDir; }));
        settle();
        EXPECT_EQ(takeReceived(), Lines{"F0 7E 7F 16 01 08 00 F7"});
        EXPECT_EQ(shown(w.tcsource), c.tcsource);
        EXPECT_EQ(shown(w.ireccmd), c.ireccmd);
        EXPECT_EQ(w.iconfig()[20], 0);
        // The box keeps its own values.
        EXPECT_EQ(box.block(5)[1], 3);
        EXPECT_EQ(box.block(6)[20], 0);
        EXPECT_EQ(box.block(12)[5], boxUsbRec);
        EXPECT_FALSE(midisr::state().update);
    }
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(ModeTest, ModeOneWithOutputInsideAReadKeepsTheBoxsUsbRecordCmds) {
    mainwindow::main& w = open();
    w.Mode[1]->click(); // no direction yet: Output; writes source 1 and USB record cmds 1
    settle();
    takeReceived();
    box.block(5)[1] = 3;
    box.block(12)[5] = 2;
    box.block(6)[10] = 0;
    EXPECT_EQ(readConfiguration(w).size(), 6u);
    // The mode set the USB record cmds when the direction moved; the block-12 reply that came
    // later put the box's value back.
    EXPECT_EQ(shown(w.mreccmd), 2);
    EXPECT_EQ(rows(*w.Desc).at(1), "DAW Track arming from DAW");
}

} // namespace
} // namespace boxlinktest
