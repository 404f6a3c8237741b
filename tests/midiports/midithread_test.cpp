// The event pump of the Windows-style back-end: it raises the devices' events only while the
// back-end's object exists, at once when data wait, and never after the ports window closed.
#include <QCoreApplication>

#include "support/deviceclient.h"
#include "support/waitfor.h"
#include "portswindow_fixture.h"

using namespace portstest;

TEST(Pump, WithoutTheObjectAPassOnlyWaits) {
    testsupport::FakeDesktop desktop;
    midikit::loopback::CoreLoopbackGuard core;
    midikit::loopback::DeviceLoopbackGuard lb;
    core->addSource("In", "Box");
    lb->addInput("dev");
    testsupport::SeamGuard seams{testsupport::SeamGuard::portsWindow()};
    {
        midiio& w = midiio::instance(); // the core back-end: no Windows MIDI object
        ASSERT_FALSE(w.winmidi());
        testsupport::RecordingInput probe; // its open event shows whether anyone ran Idle
        probe.Open(0, 256);
        ASSERT_EQ(probe.Lasterror(), 0);
        w.midithread1->Run();
        ASSERT_TRUE(testsupport::waitFor([&] { return w.midithread1->passes() >= 2; }, 2000));
        EXPECT_EQ(probe.opens, 0) << "no Idle while the object is absent";

        // A listing makes the object; the next pass runs its Idle.
        w.winRefreshmidi();
        const int passes = w.midithread1->passes();
        ASSERT_TRUE(testsupport::waitFor([&] { return w.midithread1->passes() > passes; }, 2000));
        EXPECT_EQ(probe.opens, 1);
        w.closeWindow();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(DeviceWindow, ReceivedDataWakeThePumpBeforeItsTick) {
    auto in = lb->addInput("box:out");
    lb->addOutput("box:in");
    midiio& w = window();
    openBoth("box:out", "box:in");
    // Each message is raised by the event loop's turns with every timer held back, the pump's
    // tick among them: the descriptor woke it, however slow the machine.
    for (int i = 0; i < 5; ++i) {
        in->send({0xF1, uint8_t(0x10 + i)});
        for (int turn = 0; turn < 10; ++turn)
            QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers);
        EXPECT_EQ(w.mtcstr->text().toStdString(), std::to_string(10 + i));
    }
}

TEST_F(DeviceWindow, ClosingTheWindowStopsThePumpAndMakesNoNewWindow) {
    auto in = lb->addInput("box:out");
    lb->addOutput("box:in");
    midiio& w = window();
    openBoth("box:out", "box:in");
    midithread* pump = w.midithread1;
    ASSERT_TRUE(pump->running());
    in->send({0xF1, 0x33});
    w.closeWindow();
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_FALSE(pump->running()) << "stopped before the window is gone";
    const int passes = pump->passes();
    pump->Event_Run(); // a pass that would still come finds no window
    EXPECT_EQ(pump->passes(), passes);
    deliver();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(midiio::isOpen()) << "no pass made a new ports window";
}

TEST_F(DeviceWindow, TheApplicationsCloseHookKillsThePump) {
    lb->addInput("box:out");
    midiio& w = window();
    ASSERT_TRUE(w.midithread1->running());
    quorel::windowHooks().midiioKillThread();
    EXPECT_FALSE(w.midithread1->running());
    EXPECT_TRUE(midiio::isOpen());
    w.midithread1->Run();
    EXPECT_TRUE(w.midithread1->running());
}

TEST(Pump, AWindowlessPassMakesNoWindow) {
    midithread pump(nullptr);
    pump.Run();
    pump.Event_Run();
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_EQ(pump.passes(), 0);
    pump.Kill();
    EXPECT_FALSE(pump.running());
}
