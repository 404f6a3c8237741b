// Both windows as the program makes them, in one process with the simulated box on the
// in-process MIDI loopback: what reaches the box, and what the box's answers do to the main
// window.

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>

#include "boxsim/box.h"
#include "controls/keybd.h"
#include "controls/led8h.h"
#include "controls/mselect.h"
#include "controls/tckey.h"
#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "support/fakes.h"

namespace {

using testsupport::Bytes;
using testsupport::hex;
using testsupport::toHex;

class BothWindows : public ::testing::Test {
protected:
    void SetUp() override {
        midisr::reset();
        config::reset();
        midiio::setQuitHandler([this](int s) { portsQuits.push_back(s); });
        mainwindow::setQuitHandler([this](int s) { quits.push_back(s); });
        mainwindow::setPortsWindowControls({}); // the real ports window
        quorel::setWindowHooks({});
        mainwindow::installWindowHooks();
    }

    void TearDown() override {
        mainwindow::closeWindow();
        if (midiio::isOpen())
            midiio::instance().closeWindow();
        if (keybd::isOpen())
            keybd::instance().close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        quorel::setWindowHooks({});
        mainwindow::setQuitHandler({});
        midiio::setQuitHandler({});
        midisr::reset();
        config::reset();
    }

    // Runs the event loop until done() holds, at most two seconds.
    static bool until(const std::function<bool()>& done) {
        QDeadlineTimer deadline(2000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    }
    static void settle() {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    mainwindow::main& openBoth() {
        mainwindow::main& w = mainwindow::instance();
        settle();
        return w;
    }
    void openPorts() {
        midiio& p = midiio::instance();
        p.minopen_MouseDown(1, 1);
        p.moutopen_MouseDown(1, 1);
        ASSERT_TRUE(p.minopen->lit && p.moutopen->lit);
        settle();
        box.received.clear();
    }
    std::vector<std::string> received() {
        std::vector<std::string> out;
        for (const Bytes& b : box.received)
            out.push_back(toHex(b));
        box.received.clear();
        return out;
    }

    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    midikit::loopback::CoreLoopbackGuard lb;
    boxsim::Box box;
    boxsim::CoreLoopbackBox link{box, *lb};
    std::vector<int> quits, portsQuits;
};

int index(const mselect* s) { return s->Cb1->currentIndex(); }

TEST_F(BothWindows, StartUpOpensBothWindowsAndSendsNothing) {
    {
        QFile f(QString::fromStdString(folder.file("winmidi.ini")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("midiin\nBox Port\nmidiout\nBox Port\n");
    }
    mainwindow::main& w = openBoth();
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
    mainwindow::main& w = openBoth();
    openPorts();
    box.block(5) = {};
    box.block(5)[0] = 2; // reference "USB Midi"
    box.block(5)[1] = 3; // tcsource "LTC Reader"
    box.block(5)[2] = 1; // tcgstd "SMPTE"
    box.block(5)[3] = 8; // devid "Protools"
    box.block(5)[4] = 1; // connector
    box.block(5)[6] = 1; // mmididrv
    box.block(5)[7] = 4; // vidrate1
    box.block(6)[3] = 1;  // stopcmd
    box.block(6)[5] = 6;  // ireclen
    box.block(6)[10] = 0; // rs422dir "Output"
    box.block(6)[20] = 2; // ireccmd
    box.block(12)[1] = 1; // miditc
    box.block(12)[2] = 3; // onpoz
    box.block(12)[3] = 2; // tallyrq
    box.block(12)[4] = 1; // rxlocate
    box.block(12)[5] = 2; // mreccmd
    box.block(12)[6] = 17; // midiid "7F-All"

    w.rqallconfig();
    ASSERT_TRUE(until([&] { return box.received.size() >= 6; }));
    EXPECT_EQ(received(), (std::vector<std::string>{
                              "F0 7E 7F 15 01 00 00 F7", "F0 7E 7F 16 01 00 00 F7",
                              "F0 7E 7F 16 01 08 00 F7", "F0 7E 7F 16 01 10 00 F7",
                              "F0 7E 7F 1C 01 00 00 F7", "F0 7E 7F 11 00 F7"}));
    ASSERT_TRUE(until([&] { return w.mainrev->text() != "mainrev"; }));
    settle();
    EXPECT_EQ(w.corerev->text(), "Core 03.04 Build 05.06 HW 01.02");
    EXPECT_EQ(w.mainrev->text(), "Main 07.08 Build 09.0A");
    EXPECT_EQ(w.Uconfig()[3], 8);
    EXPECT_EQ(w.mconfig()[6], 17);

    // The direction changed in this read, so the mode logic put tcsource at mode 0's value;
    // a second read finds the direction as it was and shows the box's own.
    w.rqallconfig();
    settle();
    ASSERT_TRUE(until([&] { return index(w.tcsource) == 3; }));
    const std::pair<mselect*, int> expected[] = {
        {w.reference, 2}, {w.tcsource, 3}, {w.tcgstd, 1},  {w.devid, 8},   {w.connector, 1},
        {w.mmididrv, 1},  {w.vidrate1, 4}, {w.stopcmd, 1}, {w.ireclen, 6}, {w.rs422dir, 0},
        {w.ireccmd, 2},   {w.miditc, 1},   {w.onpoz, 3},   {w.tallyrq, 2}, {w.rxlocate, 1},
        {w.mreccmd, 2},   {w.midiid, 17},
    };
    for (auto [s, v] : expected)
        EXPECT_EQ(index(s), v) << s->GB1->title().toStdString();
    for (const Bytes& m : box.received)
        EXPECT_TRUE(m.size() < 4 || (m[3] != 0x05 && m[3] != 0x06 && m[3] != 0x0C))
            << "the read echoed " << toHex(m);
    EXPECT_EQ(box.commits, 0);
    EXPECT_FALSE(midisr::state().update);

    // A user's pick writes the entry and commits it.
    w.tcgstd->Cb1->setCurrentIndex(3);
    ASSERT_TRUE(until([&] { return box.commits == 1; }));
    EXPECT_EQ(box.block(5)[2], 3);
}

TEST_F(BothWindows, TransportLocateAndPositionReachTheBoxAndComeBack) {
    mainwindow::main& w = openBoth();
    openPorts();
    w.kcmd_MouseDown(*w.kcmd[0], 0, 0);
    ASSERT_TRUE(until([&] { return box.playing(); }));
    EXPECT_EQ(received(), std::vector<std::string>{"F0 7F 7F 06 02 F7"});
    // Quarter frames from the box move the position display.
    ASSERT_TRUE(until([&] { return w.mpoz->caption != "00:00:00:00"; }));
    w.kcmd_MouseDown(*w.kcmd[1], 0, 0);
    ASSERT_TRUE(until([&] { return !box.playing(); }));
    EXPECT_EQ(received(), std::vector<std::string>{"F0 7F 7F 06 01 F7"});

    // Locate through the keypad; the box answers with a full frame.
    w.activateWindow();
    until([&] { return w.isActiveWindow(); });
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&poll] {
        if (!keybd::isOpen() || !keybd::instance().isActiveWindow())
            return;
        poll.stop();
        keybd::instance().poz->setcaption("01:02:03:04");
        keybd::instance().kok_MouseDown(0, 0);
    });
    poll.start();
    QTimer::singleShot(3000, [] {
        if (keybd::isOpen() && keybd::instance().isVisible())
            keybd::instance().hide(); // never hang here
    });
    EXPECT_TRUE(w.locatek_MouseDown(0, 0));
    ASSERT_TRUE(until([&] { return !box.received.empty(); }));
    EXPECT_EQ(received(), std::vector<std::string>{"F0 7F 7F 06 44 06 01 21 02 03 04 00 F7"});
    ASSERT_TRUE(until([&] { return w.mpoz->caption == "01:02:03:04"; }));
    EXPECT_TRUE(w.locatek->lit);
}

TEST_F(BothWindows, GpioOutputsNeedTheOpenOutputAndInputsLightTheInputRow) {
    mainwindow::main& w = openBoth();
    w.gpout->display(0x81);
    settle();
    EXPECT_TRUE(box.received.empty());
    EXPECT_TRUE(desktop.messages.empty()) << "a closed output shows no message for GPIO";

    openPorts();
    w.gpout->display(0x81);
    ASSERT_TRUE(until([&] { return box.gpout == 0x81; }));
    EXPECT_EQ(received(), std::vector<std::string>{"F0 7E 7F 0A 01 01 01 F7"});

    midisr::cmd7e(0x14);
    ASSERT_TRUE(until([&] { return w.gpin->databyte == box.gpin; }));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(w.gpin->bit[k]->lit, ((box.gpin >> k) & 1) != 0) << k;
}

TEST_F(BothWindows, ClosingTheMainWindowClosesThePortsWindowWritesTheSettingsAndQuits) {
    openBoth();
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
    openBoth();
    midiio::instance().closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int clients = lb->clientsOpened;
    mainwindow::closeWindow();
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_EQ(lb->clientsOpened, clients) << "no ports window was made on the way out";
    EXPECT_EQ(quits, std::vector<int>{0});
}

} // namespace
