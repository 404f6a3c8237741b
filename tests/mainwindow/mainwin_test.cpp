// The main window against a recording ports window: start-up, the configuration roads,
// the commands, the protocol core's writes into the window, and shutdown.

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <functional>
#include <memory>

#include "controls/led8h.h"
#include "controls/mselect.h"
#include "controls/tckey.h"
#include "mainwin_fixture.h"
#include "mainwindow/app.h"
#include "shown_entries.h"

namespace mainwintest {
namespace {

using mainwindow::main;

QString title(const mselect* s) { return s->GB1->title(); }
int index(const mselect* s) { return s->Cb1->currentIndex(); }

std::string readFile(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().toStdString();
}

// A press and release at pos, delivered as the application delivers them (an ignored
// press goes on to the parent).
void click(QWidget* w, QPoint pos = {5, 5}) {
    const QPointF local(pos);
    const QPointF global(w->mapToGlobal(pos));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &release);
}

// Acts on the keypad once it is shown and active, as a user would: activation clears
// kvalid, so an answer given before it would be lost.
void answerKeypad(std::function<void(keybd&)> act) {
    auto* poll = new QTimer;
    poll->setInterval(1);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act, ticks] {
        const bool ready = keybd::isOpen() && keybd::instance().isVisible() &&
                           keybd::instance().isActiveWindow();
        if (!ready && ++*ticks < 2000)
            return;
        poll->stop();
        poll->deleteLater();
        if (ready) {
            act(keybd::instance());
        } else {
            // Never leave the test hanging in the keypad's loop.
            ADD_FAILURE() << "the keypad never became the active window";
            if (keybd::isOpen())
                keybd::instance().hide();
        }
    });
    poll->start();
}

// Waits until w is the active window, at most two seconds; the keypad activates only over
// an active window, as it does for a user.
bool waitActive(QWidget& w) {
    w.activateWindow();
    for (int i = 0; i < 400 && !w.isActiveWindow(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!w.isActiveWindow())
            QThread::msleep(5);
    }
    return w.isActiveWindow();
}

void feed(const std::string& bytes) { midisr::parsemidi(platform::MemoryBlock(hex(bytes))); }

TEST_F(MainWindowFixture, StartUpOpensCompactWithThePortsWindowAndSendsNothing) {
    main& w = open();
    EXPECT_EQ(w.windowTitle(), "Windows Midi");
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.Width(), 187);
    // The LED rows size themselves from their laid-out width 191: lamps of 20, rows 183 x 47,
    // so both lie inside the compact width and the window ends 4 below the input row.
    EXPECT_EQ(w.windowRect(w.gpout), QRect(3, 430, 183, 47));
    EXPECT_EQ(w.windowRect(w.gpin), QRect(4, 481, 183, 47));
    EXPECT_EQ(w.Height(), 481 + 47 + 4);
    EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "the user cannot resize the window";
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);

    EXPECT_GE(portsAccessed, 1);
    EXPECT_EQ(portsShown, 1);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_FALSE(midisr::state().update);
    ASSERT_TRUE(midisr::state().sysxmb.has_value());
    EXPECT_EQ(midisr::state().sysxmb->size(), 128u);

    EXPECT_EQ(w.locatek->caption, "Locate");
    EXPECT_EQ(w.kcmd[0]->caption, "Play");
    EXPECT_EQ(w.kcmd[1]->caption, "Stop");
    EXPECT_EQ(w.mpoz->caption, "00:00:00:00");
    EXPECT_TRUE(w.mpoz->lit);
    EXPECT_EQ(w.gpin->gb->title(), "GPIO Input = $0");
    EXPECT_EQ(w.gpout->gb->title(), "GPIO Output = $0");
    EXPECT_FALSE(w.gpin->mousenab);
    EXPECT_TRUE(w.gpout->mousenab);
    EXPECT_EQ(w.corerev->text(), "corerev");
    EXPECT_EQ(w.mainrev->text(), "mainrev");
    EXPECT_FALSE(w.Firmware->isEnabled());
    EXPECT_TRUE(w.KReset->isEnabled());

    // Nothing describes a mode until the first read, mode click or direction pick.
    EXPECT_EQ(w.Desc->count(), 0);
    EXPECT_EQ(w.Mode[1]->text(), "Untitled");
    EXPECT_EQ(w.rs422box->title(), "RS-422");
    for (auto* m : w.Mode)
        EXPECT_FALSE(m->isChecked());
}

TEST_F(MainWindowFixture, StartUpLooksUpThePortsBeforeReadingTheSettings) {
    {
        QFile f(QString::fromStdString(folder.file("winmidi.ini")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("midiin\nBox In\nmidiout\nBox Out\n");
    }
    open();
    EXPECT_EQ(midiinAtFirstAccess, "") << "the ports window must not find remembered devices";
    EXPECT_EQ(config::getstring("midiin"), "Box In");
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(MainWindowFixture, SelectorsCarryTheirCaptionsOptionsAndAddresses) {
    main& w = open();
    struct Case {
        mselect* main::*s;
        const char* caption;
        int rows;
        const char* lastRow;
        int block, offset, startIndex;
    };
    const Case cases[] = {
        {&main::rs422dir, "RS422 Direction", 2, "Input", 6, 10, -1},
        {&main::reference, "Reference", 3, "USB Midi", 5, 0, 0},
        {&main::vidrate1, "Ref Rate", 6, "23.98 fps", 5, 7, -1},
        {&main::tcgstd, "Timecode Standard", 4, "SMPTE Drop", 5, 2, 0},
        {&main::mmididrv, "Midi Driver", 2, "Nuendo", 5, 6, 0},
        {&main::tcsource, "Timecode Source", 4, "LTC Reader", 5, 1, 0},
        {&main::midiid, "Midi ID", 18, "7F-All", 12, 6, 0},
        {&main::onpoz, "On Poz Change", 4, "MMC Locate", 12, 2, 0},
        {&main::miditc, "MTC Timecode", 2, "Off", 12, 1, 0},
        {&main::tallyrq, "Tally Rq", 4, "All", 12, 3, 0},
        {&main::rxlocate, "Rx Locate Cmd", 2, "Position", 12, 4, 0},
        {&main::mreccmd, "Record Cmds", 3, "USB Midi", 12, 5, 0},
        {&main::connector, "Connector", 3, "Device I/P", 5, 4, 0},
        {&main::devid, "Device ID", 10, "X-Dubber", 5, 3, 0},
        {&main::ireccmd, "Record Cmds", 3, "USB Midi", 6, 20, 0},
        {&main::ireclen, "Record Length", 8, "64 Track", 6, 5, 0},
        {&main::stopcmd, "Stop Cmd", 2, "Jog @ Zero", 6, 3, 0},
    };
    for (const Case& c : cases) {
        mselect* s = w.*c.s;
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(title(s), c.caption);
        EXPECT_EQ(s->Cb1->count(), c.rows);
        EXPECT_EQ(s->Cb1->itemText(c.rows - 1), c.lastRow);
        EXPECT_EQ(s->Type, c.block);
        EXPECT_EQ(s->offset, c.offset);
        EXPECT_EQ(index(s), c.startIndex);
    }
    EXPECT_EQ(w.mreccmd->Cb1->itemText(1), "RS422");
    EXPECT_EQ(w.ireccmd->Cb1->itemText(1), "RS-422");
    EXPECT_EQ(w.rs422dir->width(), w.Desc->width());
}

TEST_F(MainWindowFixture, ColumnsAreRestackedOneSelectorApart) {
    main& w = open();
    auto at = [&](const QWidget* c) { return w.windowRect(c).topLeft(); };
    const mselect* usb[] = {w.midiid, w.onpoz, w.miditc, w.tallyrq, w.rxlocate, w.mreccmd};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(at(usb[i]), QPoint(202, 136 + 40 * i)) << i;
    const mselect* rs[] = {w.connector, w.devid, w.ireccmd, w.ireclen, w.stopcmd};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(at(rs[i]), QPoint(322, 136 + 40 * i)) << i;
    EXPECT_EQ(at(w.mmididrv), QPoint(202, 376));
    EXPECT_EQ(w.windowRect(w.masterbox), QRect(197, 6, 232, 106));
    EXPECT_EQ(w.windowRect(w.rs422box), QRect(316, 119, 113, 304));
    EXPECT_EQ(w.windowRect(w.corerev), QRect(9, 354, 166, 16));
    EXPECT_EQ(w.windowRect(w.mainrev), QRect(9, 368, 166, 16));
    EXPECT_EQ(w.windowRect(w.kcmd[1]).left(), 15) << "Stop stands left of Play";
    EXPECT_EQ(w.windowRect(w.kcmd[0]).left(), 75);
    EXPECT_EQ(w.windowRect(w.Firmware), QRect(311, 474, 98, 22));
    EXPECT_TRUE(w.DCount->alignment() & Qt::AlignRight);
    EXPECT_TRUE(w.corerev->alignment() & Qt::AlignLeft);
}

TEST_F(MainWindowFixture, ControlsStandInsideTheirGroupsFrames) {
    main& w = open();
    // Where a group's frame line runs, as drawn: the first row that is not background near
    // the right edge, where no title and no control stands. Controls laid out a few pixels
    // below a group's top edge (the revision lines) must stand below that line.
    auto frameTop = [](QGroupBox* box) {
        const QImage img = box->grab().toImage();
        const int x = img.width() - 5;
        const QRgb background = img.pixel(x, 0);
        for (int y = 0; y < img.height(); ++y)
            if (img.pixel(x, y) != background)
                return y;
        return img.height();
    };
    for (QGroupBox* box : {w.GroupBox1, static_cast<QGroupBox*>(w.revbox), w.gb1, w.modebox,
                           w.usbbox, w.rs422box, w.dlbox, w.masterbox}) {
        SCOPED_TRACE(box->title().toStdString());
        const int line = frameTop(box);
        for (QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            EXPECT_GT(child->geometry().top(), line) << child->metaObject()->className();
    }
}

TEST_F(MainWindowFixture, ConfigurationReadSendsTheSixRequestsInOrder) {
    open();
    takeSent();
    midisr::rqallconfig();
    EXPECT_EQ(takeSent(), (std::vector<std::string>{
                              "F0 7E 7F 15 01 00 00 F7", "F0 7E 7F 16 01 00 00 F7",
                              "F0 7E 7F 16 01 08 00 F7", "F0 7E 7F 16 01 10 00 F7",
                              "F0 7E 7F 1C 01 00 00 F7", "F0 7E 7F 11 00 F7"}));
}

TEST_F(MainWindowFixture, UpdconfShowsEveryMirrorEntryWithoutEcho) {
    main& w = open();
    takeSent();
    for (const ShownEntry& e : distinctConfiguration())
        mirrorOf(w, e.block)[e.entry] = static_cast<uint8_t>(e.value);
    // The first read sets the direction, whose change runs the mode logic; the second finds
    // the direction unchanged and shows every entry as the box reported it.
    w.updconf();
    w.updconf();
    EXPECT_TRUE(takeSent().empty());
    EXPECT_FALSE(midisr::state().update);
    for (const ShownEntry& e : distinctConfiguration())
        EXPECT_EQ(index(w.*e.selector), e.value) << title(w.*e.selector).toStdString();
    EXPECT_EQ(w.midiid->Cb1->currentText(), "7F-All");
}

TEST_F(MainWindowFixture, MirrorValuesWithoutARowShowNoChoiceAndSendNothing) {
    main& w = open();
    takeSent();
    w.Uconfig().fill(0xFF);
    w.iconfig().fill(0xFF);
    w.mconfig().fill(0xFF);
    w.Uconfig()[2] = 4; // tcgstd has rows 0 to 3
    w.mconfig()[6] = 18; // midiid has rows 0 to 17
    w.updconf();
    for (mselect* s : {w.reference, w.tcsource, w.tcgstd, w.devid, w.connector, w.mmididrv,
                       w.vidrate1, w.stopcmd, w.ireclen, w.rs422dir, w.ireccmd, w.miditc, w.onpoz,
                       w.tallyrq, w.rxlocate, w.midiid})
        EXPECT_EQ(index(s), -1) << title(s).toStdString();
    EXPECT_TRUE(takeSent().empty());
    EXPECT_FALSE(midisr::state().update);

    // The next good read chooses rows again.
    w.Uconfig()[2] = 3;
    w.updconf();
    EXPECT_EQ(index(w.tcgstd), 3);
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(MainWindowFixture, PickingAnOptionWritesTheEntryAndSeven) {
    main& w = open();
    struct Case {
        mselect* main::*s;
        int row;
        const char* write;
    };
    const Case cases[] = {
        {&main::tcgstd, 3, "F0 7E 7F 05 02 02 03 00 F7"},
        {&main::stopcmd, 1, "F0 7E 7F 06 02 03 01 00 F7"},
        {&main::midiid, 17, "F0 7E 7F 0C 02 06 11 00 F7"},
        {&main::vidrate1, 4, "F0 7E 7F 05 02 07 04 00 F7"},
    };
    for (const Case& c : cases) {
        takeSent();
        (w.*c.s)->Cb1->setCurrentIndex(c.row);
        EXPECT_EQ(takeSent(), (std::vector<std::string>{c.write, "F0 7E 7F 07 00 F7"}));
    }
    // A pick does not touch the mirrors.
    EXPECT_EQ(w.mconfig()[6], 0);
}

TEST_F(MainWindowFixture, TransportKeysAndTheRevisionBoxSendTheirBytes) {
    main& w = open();
    takeSent();
    click(w.kcmd[0]);
    click(w.kcmd[1]);
    click(w.revbox, QPoint(120, 30));
    click(w.corerev); // a press on a revision line reaches the box
    EXPECT_EQ(takeSent(),
              (std::vector<std::string>{"F0 7F 7F 06 02 F7", "F0 7F 7F 06 01 F7",
                                        "F0 7E 7F 11 00 F7", "F0 7E 7F 11 00 F7"}));
    EXPECT_FALSE(w.kcmd[0]->lit);
    EXPECT_EQ(w.corerev->text(), "corerev") << "only the box's reply changes the texts";

    // The handlers' results: transport keys and the revision box pass the click on.
    EXPECT_FALSE(w.kcmd_MouseDown(*w.kcmd[0], 0, 0));
    EXPECT_FALSE(w.revbox_MouseDown(0, 0));
}

TEST_F(MainWindowFixture, RefusedCommandsAreStillHandedToThePortsWindow) {
    main& w = open();
    takeSent();
    windows.ports.sendsGo = false;
    w.kcmd_MouseDown(*w.kcmd[0], 0, 0);
    EXPECT_EQ(takeSent(), std::vector<std::string>{"F0 7F 7F 06 02 F7"});
}

TEST_F(MainWindowFixture, LocateSendsTheConfirmedPositionAndAbortSendsNothing) {
    main& w = open();
    takeSent();
    struct Step {
        const char* typed; // nullptr: Abort
        const char* sent;
        const char* lastlocate;
        bool told = false; // a message box says why nothing was sent
    };
    const Step steps[] = {
        {"23:59:59:24", "F0 7F 7F 06 44 06 01 37 3B 3B 18 00 F7", "23:59:59:24"},
        {nullptr, nullptr, "23:59:59:24"},
        {"", "F0 7F 7F 06 44 06 01 37 3B 3B 18 00 F7", "23:59:59:24"}, // OK unedited
        {"00:00:00:00", "F0 7F 7F 06 44 06 01 20 00 00 00 00 F7", "00:00:00:00"},
        // Hours that do not fit the message: nothing goes, and the keypad opens on the entry
        // again, to be put right.
        {"99:00:00:00", nullptr, "99:00:00:00", true},
        {"", nullptr, "99:00:00:00", true},
        {"95:00:00:00", "F0 7F 7F 06 44 06 01 7F 00 00 00 00 F7", "95:00:00:00"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.typed ? s.typed : "abort");
        std::string shownAtOpen;
        answerKeypad([&](keybd& pad) {
            shownAtOpen = pad.poz->caption;
            if (!s.typed) {
                pad.kabort_MouseDown(0, 0);
                return;
            }
            if (*s.typed)
                pad.poz->setcaption(s.typed);
            pad.kok_MouseDown(0, 0);
        });
        ASSERT_TRUE(waitActive(w));
        const std::string before = w.lastlocate;
        desktop.messages.clear();
        EXPECT_TRUE(w.locatek_MouseDown(0, 0));
        EXPECT_EQ(shownAtOpen, before) << "the keypad opens on the last locate";
        EXPECT_EQ(w.lastlocate, s.lastlocate);
        if (s.sent)
            EXPECT_EQ(takeSent(), std::vector<std::string>{s.sent});
        else
            EXPECT_TRUE(takeSent().empty());
        EXPECT_EQ(desktop.messages.size(), s.told ? 1u : 0u);
        EXPECT_TRUE(w.locatek->lit);
    }
}

TEST_F(MainWindowFixture, LocateThatLocatesNothingFirstLeavesTheKeyDark) {
    struct Case {
        const char* what;
        std::function<void(keybd&)> answer;
        const char* lastlocate;
    };
    const Case cases[] = {
        {"Abort", [](keybd& pad) { pad.kabort_MouseDown(0, 0); }, "00:00:00:00"},
        {"OK on hours the message cannot carry",
         [](keybd& pad) {
             pad.poz->setcaption("96:00:00:00");
             pad.kok_MouseDown(0, 0);
         },
         "96:00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        main& w = open();
        takeSent();
        desktop.messages.clear();
        ASSERT_TRUE(waitActive(w));
        answerKeypad(c.answer);
        w.locatek_MouseDown(0, 0);
        EXPECT_FALSE(w.locatek->lit);
        EXPECT_EQ(w.lastlocate, c.lastlocate);
        EXPECT_TRUE(takeSent().empty());
        mainwindow::closeWindow();
        flushDeletes();
    }
}

// Fails the test and hides the keypad when Locate still waits on it after three seconds.
class StillWaiting {
  public:
    StillWaiting() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [] {
            ADD_FAILURE() << "Locate still waits on the keypad";
            if (keybd::isOpen()) keybd::instance().hide();
        });
        timer_.start(3000);
    }

  private:
    QTimer timer_;
};

// Every way out of the keypad but OK is Abort: the window manager's close request, and the
// application's end (File > Quit, as a signal reaches it) while Locate waits.
TEST_F(MainWindowFixture, LocateLeftOtherThanByOkSendsNothing) {
    main& w = open();
    takeSent();
    w.lastlocate = "01:02:03:04";
    keybd* shown = &keybd::instance();
    const struct {
        const char* how;
        std::function<void(keybd&)> leave;
        bool survives;
    } cases[] = {
        {"close request", [](keybd& pad) { pad.windowHandle()->close(); }, true},
        {"File > Quit", [&w](keybd&) { w._FileQuit_Action(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(waitActive(w));
        answerKeypad([&](keybd& pad) {
            pad.poz->setcaption("05:06:07:08");
            c.leave(pad);
        });
        const StillWaiting guard;
        EXPECT_TRUE(w.locatek_MouseDown(0, 0));
        EXPECT_TRUE(takeSent().empty());
        EXPECT_EQ(w.lastlocate, "01:02:03:04");
        EXPECT_FALSE(w.locatek->lit);
        if (c.survives) {
            ASSERT_TRUE(keybd::isOpen());
            EXPECT_EQ(&keybd::instance(), shown) << "the same keypad, hidden";
            EXPECT_FALSE(keybd::instance().isVisible());
        }
    }
}

// Minimising the keypad (or showing the desktop) hides it spontaneously; the entry goes on
// and the OK given after restoring it is the one Locate sends.
TEST_F(MainWindowFixture, LocateOutlivesAMinimisedKeypad) {
    main& w = open();
    takeSent();
    ASSERT_TRUE(waitActive(w));
    bool minimised = false;
    answerKeypad([&](keybd& pad) {
        pad.windowHandle()->showMinimized();
        QTimer::singleShot(100, [&] {
            if (!keybd::isOpen()) return;
            keybd& again = keybd::instance();
            minimised = again.isMinimized();
            again.windowHandle()->showNormal();
            QCoreApplication::processEvents();
            again.poz->setcaption("23:59:59:24");
            again.kok_MouseDown(0, 0);
        });
    });
    const StillWaiting guard;
    EXPECT_TRUE(w.locatek_MouseDown(0, 0));
    EXPECT_TRUE(minimised);
    EXPECT_EQ(takeSent(), std::vector<std::string>{"F0 7F 7F 06 44 06 01 37 3B 3B 18 00 F7"});
    EXPECT_EQ(w.lastlocate, "23:59:59:24");
    EXPECT_TRUE(w.locatek->lit);
}

// A selector changes only on a pick from its open list: a wheel over a closed one, or keys
// after Tab, reach the box with nothing.
TEST_F(MainWindowFixture, WheelOverSelectorsSendsNothing) {
    main& w = open();
    w.setWidth(433);
    takeSent();
    for (const mainwindow::SelectorRow& row : mainwindow::selectorTable()) {
        mselect* s = w.*row.control;
        SCOPED_TRACE(row.name);
        const int before = index(s);
        for (int delta : {-120, 120, -120}) {
            const QPointF at(s->Cb1->width() / 2.0, s->Cb1->height() / 2.0);
            QWheelEvent wheel(at, s->Cb1->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(s->Cb1, &wheel);
        }
        EXPECT_EQ(index(s), before);
    }
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(MainWindowFixture, TabReachesNoSelectorAndNothingOutsideTheWindow) {
    for (int width : {187, 433}) {
        SCOPED_TRACE(width);
        main& w = open();
        w.setWidth(width);
        ASSERT_TRUE(waitActive(w));
        takeSent();
        const QRect visible(0, 0, w.Width(), w.Height());
        QWidget* first = nullptr;
        for (int step = 0; step < 60; ++step) {
            QWidget* target = w.focusWidget() ? w.focusWidget() : &w;
            QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QApplication::sendEvent(target, &tab);
            QWidget* f = w.focusWidget();
            if (!f || f == first) break;
            if (!first) first = f;
            SCOPED_TRACE(f->metaObject()->className());
            EXPECT_EQ(qobject_cast<QComboBox*>(f), nullptr) << "a selector took the focus";
            EXPECT_TRUE(visible.contains(w.windowRect(f)))
                << "focus outside the window at " << w.windowRect(f).x();
            for (int key : {Qt::Key_Down, Qt::Key_Up}) {
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                QApplication::sendEvent(f, &press);
            }
        }
        EXPECT_TRUE(takeSent().empty());
        mainwindow::closeWindow();
        flushDeletes();
    }
}

// The keypad's place goes into the settings file at quit and comes back at the next start.
TEST_F(MainWindowFixture, KeypadPlaceKeptAcrossQuitAndStart) {
    const struct {
        const char* how;
        std::function<void(main&)> quit;
    } cases[] = {
        {"File > Quit", [](main& w) { w._FileQuit_Action(); }},
        {"close box", [](main&) { mainwindow::closeWindow(); }},
    };
    int left = 230;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        main& w = open();
        keybd::instance().move(left, 150);
        c.quit(w);
        mainwindow::closeWindow();
        flushDeletes();
        EXPECT_FALSE(keybd::isOpen());
        const std::string ini = readFile(folder.file("winmidi.ini"));
        EXPECT_NE(ini.find("Keyboard_left\n" + std::to_string(left) + "\nKeyboard_top\n150\n"),
                  std::string::npos)
            << ini.substr(0, 80);

        config::reset();
        open();
        EXPECT_EQ(keybd::instance().pos(), QPoint(left, 150));
        mainwindow::closeWindow();
        flushDeletes();
        left += 20;
    }
}

TEST_F(MainWindowFixture, GpioOutputsGoOutOnlyWhileTheOutputIsOpen) {
    main& w = open();
    takeSent();
    const int accessedBefore = portsAccessed;
    w.gpout->display(0x05);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_GT(portsAccessed, accessedBefore) << "each display refers to the ports window";

    outputLit = true;
    const std::pair<uint8_t, const char*> cases[] = {
        {0x05, "F0 7E 7F 0A 01 05 00 F7"},
        {0x80, "F0 7E 7F 0A 01 00 01 F7"},
        {0xFF, "F0 7E 7F 0A 01 7F 01 F7"},
    };
    for (auto [v, bytes] : cases) {
        w.gpout->display(v);
        EXPECT_EQ(takeSent(), std::vector<std::string>{bytes});
    }
    // A lamp click is a display too: 0xFF with lamp 0 turned off.
    w.gpout->bit_MouseDown(0, 0, 0);
    EXPECT_EQ(takeSent(), std::vector<std::string>{"F0 7E 7F 0A 01 7E 01 F7"});
    // The input row reaches no handler of the window.
    w.gpin->display(0x33);
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(MainWindowFixture, RepliesFromTheBoxLandInTheWindow) {
    main& w = open();
    takeSent();
    // Revision reply, ten data bytes in a group of seven and a group of three.
    feed("F0 7E 7F 21 0A 01 02 03 04 05 06 07 00 08 09 0A 00 F7");
    EXPECT_EQ(w.corerev->text(), "Core 03.04 Build 05.06 HW 01.02");
    EXPECT_EQ(w.mainrev->text(), "Main 07.08 Build 09.0A");
    // GPIO inputs.
    feed("F0 7E 7F 24 01 05 00 F7");
    EXPECT_TRUE(w.gpin->bit[0]->lit);
    EXPECT_FALSE(w.gpin->bit[1]->lit);
    EXPECT_TRUE(w.gpin->bit[2]->lit);
    EXPECT_EQ(w.gpin->gb->title(), "GPIO Input = $5");
    // A block 12 reply from offset 6: midiid becomes 17 and the selectors follow.
    feed("F0 7E 7F 2C 02 06 11 00 F7");
    EXPECT_EQ(w.mconfig()[6], 0x11);
    EXPECT_EQ(index(w.midiid), 17);
    // A full-frame message.
    feed("F0 7F 7F 01 01 21 02 03 04 F7");
    EXPECT_EQ(w.mpoz->caption, "01:02:03:04");
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(MainWindowFixture, QuarterFramesMoveThePositionDisplay) {
    main& w = open();
    // 10:20:30:12: frames 0C, seconds 1E, minutes 14, hours 0A with rate bits 01.
    for (const char* piece : {"F1 0C", "F1 10", "F1 2E", "F1 31", "F1 44", "F1 51", "F1 6A", "F1 72"})
        feed(piece);
    EXPECT_EQ(w.mpoz->caption, "10:20:30:12");
    const int redraws = w.mpoz->redrawCount();
    w.updpoz("10:20:30:12");
    EXPECT_EQ(w.mpoz->redrawCount(), redraws) << "the same text does not redraw";
}

TEST_F(MainWindowFixture, ClosingWritesTheSettingsAndQuitsWithoutMakingAPortsWindow) {
    open();
    EXPECT_TRUE(mainwindow::isOpen());
    config::putconfig("Keyboard_left", "40");
    portsExists = false; // the user's ports window is already gone
    const int accessed = portsAccessed;
    mainwindow::closeWindow();
    EXPECT_FALSE(mainwindow::isOpen());
    EXPECT_EQ(portsAccessed, accessed);
    EXPECT_EQ(portsClosed, 0);
    EXPECT_EQ(quits, std::vector<int>{0});
    const std::string ini = readFile(folder.file("winmidi.ini"));
    EXPECT_EQ(ini.rfind("Keyboard_left\n40\n", 0), 0u) << ini.substr(0, 40);
    flushDeletes();
}

TEST_F(MainWindowFixture, ClosingClosesAnOpenPortsWindowFirst) {
    open();
    ASSERT_TRUE(portsExists);
    mainwindow::closeWindow();
    EXPECT_EQ(portsClosed, 1);
    EXPECT_EQ(quits, std::vector<int>{0});
    EXPECT_TRUE(QFile::exists(QString::fromStdString(folder.file("winmidi.ini"))));
}

TEST_F(MainWindowFixture, AWindowMadeAgainStartsFresh) {
    main& first = open();
    first.lastlocate = "01:00:00:00";
    first.Uconfig()[0] = 2;
    first.Firmware->setEnabled(true);
    EXPECT_EQ(&mainwindow::instance(), &first) << "referring again returns the open window";
    mainwindow::closeWindow();
    flushDeletes();
    main& second = open();
    EXPECT_EQ(second.lastlocate, "00:00:00:00");
    EXPECT_EQ(second.Uconfig()[0], 0);
    EXPECT_FALSE(second.Firmware->isEnabled());
    EXPECT_EQ(second.Width(), 187);
}

TEST_F(MainWindowFixture, TheApplicationCloseMakesNoWindow) {
    // Both closed: nothing happens.
    quorel::App::Event_Close();
    EXPECT_FALSE(mainwindow::isOpen());
    EXPECT_EQ(portsAccessed, 0);
    EXPECT_EQ(threadKilled, 0);

    // Ports window open, main window closed: only the ports window's thread and window.
    portsExists = true;
    quorel::App::Event_Close();
    EXPECT_EQ(threadKilled, 1);
    EXPECT_EQ(portsClosed, 1);
    EXPECT_FALSE(mainwindow::isOpen());
    EXPECT_TRUE(quits.empty());

    // Both open: the ports window first, then the main window, whose close saves and quits.
    open();
    quorel::App::Event_Close();
    EXPECT_EQ(threadKilled, 2);
    EXPECT_EQ(portsClosed, 2);
    EXPECT_FALSE(mainwindow::isOpen());
    EXPECT_EQ(quits, std::vector<int>{0});
}

TEST_F(MainWindowFixture, ShowMidiPortsShowsThePortsWindow) {
    main& w = open();
    const int shown = portsShown;
    click(w.showmidiio);
    EXPECT_EQ(portsShown, shown + 1);
}

} // namespace
} // namespace mainwintest
