// Both windows as the program makes them, in one process with the simulated box on the
// in-process MIDI loopback: what reaches the box, and what the box's answers do to the main
// window.

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QTimer>

#include "boxlink_fixture.h"
#include "controls/keybd.h"
#include "controls/led8h.h"
#include "controls/mselect.h"
#include "controls/tckey.h"
#include "mainwindow/app.h"
#include "shown_entries.h"

namespace {

using boxlinktest::BoxLinkFixture;
using testsupport::Bytes;
using testsupport::hex;
using testsupport::toHex;

// The shared set-up, whose hooks are the program's own: the main window reaches the real
// ports window the one way the program does.
class BothWindows : public BoxLinkFixture {};

int index(const mselect* s) {
    return s->Cb1->currentIndex();
}

TEST_F(BothWindows, StartUpOpensBothWindowsAndSendsNothing) {
    {
        QFile f(QString::fromStdString(folder.file("winmidi.ini")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("midiin\nBox Port\nmidiout\nBox Port\n");
    }
    mainwindow::main& w = open(false);
    ASSERT_TRUE(midiio::isOpen());
    midiio& p = midiio::instance();
    EXPECT_TRUE(p.isVisible());
    EXPECT_FALSE(p.minopen->lit) << "remembered devices are not reopened";
    EXPECT_FALSE(p.moutopen->lit);
    EXPECT_EQ(w.Width(), 187);
    EXPECT_TRUE(box.received.empty());
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_TRUE(quits.empty());
    EXPECT_TRUE(portsQuits.empty());
}

TEST_F(BothWindows, ConfigurationReadFillsEverySelectorWithoutEcho) {
    mainwindow::main& w = open();
    for (const mainwintest::ShownEntry& e : mainwintest::distinctConfiguration())
        box.block(e.block)[e.entry] = static_cast<uint8_t>(e.value);

    const std::vector<std::string> requests = {"F0 7E 7F 15 01 00 00 F7", "F0 7E 7F 16 01 00 00 F7",
                                               "F0 7E 7F 16 01 08 00 F7", "F0 7E 7F 16 01 10 00 F7",
                                               "F0 7E 7F 1C 01 00 00 F7", "F0 7E 7F 11 00 F7"};
    EXPECT_EQ(readConfiguration(w), requests);
    EXPECT_EQ(w.corerev->text(), "Core 03.04 Build 05.06 HW 01.02");
    EXPECT_EQ(w.mainrev->text(), "Main 07.08 Build 09.0A");
    EXPECT_EQ(w.Uconfig()[3], 9);
    EXPECT_EQ(w.mconfig()[6], 17);

    // The direction changed in this read, so the mode logic put tcsource at mode 0's value;
    // a second read finds the direction as it was and shows the box's own. Neither echoes.
    EXPECT_EQ(readConfiguration(w), requests);
    for (const mainwintest::ShownEntry& e : mainwintest::distinctConfiguration())
        EXPECT_EQ(index(w.*e.selector), e.value) << (w.*e.selector)->GB1->title().toStdString();
    EXPECT_EQ(box.commits, 0);
    EXPECT_FALSE(midisr::state().update);

    // A user's pick writes the entry and commits it.
    w.tcgstd->Cb1->setCurrentIndex(3);
    ASSERT_TRUE(waitFor([&] { return box.commits == 1; }));
    EXPECT_EQ(box.block(5)[2], 3);
}

TEST_F(BothWindows, TransportLocateAndPositionReachTheBoxAndComeBack) {
    mainwindow::main& w = open();
    w.kcmd_MouseDown(*w.kcmd[0], 0, 0);
    ASSERT_TRUE(waitFor([&] { return box.playing(); }));
    EXPECT_EQ(takeReceived(), std::vector<std::string>{"F0 7F 7F 06 02 F7"});
    // Quarter frames from the box move the position display.
    ASSERT_TRUE(waitFor([&] { return w.mpoz->caption != "00:00:00:00"; }));
    w.kcmd_MouseDown(*w.kcmd[1], 0, 0);
    ASSERT_TRUE(waitFor([&] { return !box.playing(); }));
    EXPECT_EQ(takeReceived(), std::vector<std::string>{"F0 7F 7F 06 01 F7"});

    // Locate through the keypad; the box answers with a full frame.
    w.activateWindow();
    waitFor([&] { return w.isActiveWindow(); });
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&poll] {
        if (!keybd::isOpen() || !keybd::instance().isActiveWindow()) return;
        poll.stop();
        keybd::instance().poz->setcaption("01:02:03:04");
        keybd::instance().kok_MouseDown(0, 0);
    });
    poll.start();
    // Only a keypad that never becomes active meets this, not a slow machine.
    QTimer::singleShot(60000, [] {
        if (keybd::isOpen() && keybd::instance().isVisible())
            keybd::instance().hide(); // never hang here
    });
    EXPECT_TRUE(w.locatek_MouseDown(0, 0));
    ASSERT_TRUE(waitFor([&] { return !box.received.empty(); }));
    EXPECT_EQ(takeReceived(), std::vector<std::string>{"F0 7F 7F 06 44 06 01 21 02 03 04 00 F7"});
    ASSERT_TRUE(waitFor([&] { return w.mpoz->caption == "01:02:03:04"; }));
    EXPECT_TRUE(w.locatek->lit);
}

TEST_F(BothWindows, GpioOutputsNeedTheOpenOutputAndInputsLightTheInputRow) {
    mainwindow::main& w = open(false);
    w.gpout->display(0x81);
    settle();
    EXPECT_TRUE(box.received.empty());
    EXPECT_TRUE(desktop.messages.empty()) << "a closed output shows no message for GPIO";

    openPorts();
    w.gpout->display(0x81);
    ASSERT_TRUE(waitFor([&] { return box.gpout == 0x81; }));
    EXPECT_EQ(takeReceived(), std::vector<std::string>{"F0 7E 7F 0A 01 01 01 F7"});

    midisr::cmd7e(0x14);
    ASSERT_TRUE(waitFor([&] { return w.gpin->databyte == box.gpin; }));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(w.gpin->bit[k]->lit, ((box.gpin >> k) & 1) != 0) << k;
}

TEST_F(BothWindows, ClosingTheMainWindowClosesThePortsWindowWritesTheSettingsAndQuits) {
    open(false);
    ASSERT_TRUE(midiio::isOpen());
    config::putconfig("Keyboard_top", "12");
    mainwindow::closeWindow();
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_FALSE(mainwindow::isOpen());
    EXPECT_EQ(quits, std::vector<int>{0});
    QFile f(QString::fromStdString(folder.file("winmidi.ini")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().startsWith("Keyboard_top\n12\n"));

    // Nothing afterwards makes a window: the application's close finds none open.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    quorel::App::Event_Close();
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_FALSE(mainwindow::isOpen());
}

TEST_F(BothWindows, ClosingAfterThePortsWindowWasClosedMakesNoneAgain) {
    open(false);
    midiio::instance().closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int clients = loopback->clientsOpened;
    mainwindow::closeWindow();
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_EQ(loopback->clientsOpened, clients) << "no ports window was made on the way out";
    EXPECT_EQ(quits, std::vector<int>{0});
}

} // namespace
