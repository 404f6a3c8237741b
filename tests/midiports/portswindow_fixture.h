#pragma once
// The real ports window with a recorded desktop, a temporary program folder and a fake main
// window for what the protocol core and the device back-end write there. PortsWindow puts it
// on a core loopback; DeviceWindow on a device loopback, with a core loopback that cannot make
// a client, so the window chooses the devices whatever the machine has.

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "controls/kelkey.h"
#include "midiports/midiio.h"
#include "midiports/midithread.h"
#include "midiports/trafficlog.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/device/loopback/loopbackdevices.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "support/fakes.h"
#include "support/seams.h"
#include "support/waitfor.h"

namespace portstest {

inline std::vector<std::string> rows(const midiports::TrafficLog& log) {
    std::vector<std::string> out;
    for (int r = 0; r < log.count(); ++r)
        out.emplace_back(log.rowText(r));
    return out;
}

inline std::vector<std::string> items(const QComboBox* c) {
    std::vector<std::string> out;
    for (int i = 0; i < c->count(); ++i)
        out.push_back(c->itemText(i).toStdString());
    return out;
}

// Lets the event loop run what is queued now: the pump's passes, the loopbacks' deliveries.
// No timer tick is waited for.
inline void deliver() {
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

class PortsWindowTest : public ::testing::Test {
  protected:
    PortsWindowTest() {
        midisr::reset();
        config::reset();
        midisr::init();
    }

    // The real ports window and the fake main window.
    quorel::WindowHooks hooks() {
        quorel::WindowHooks h = testsupport::SeamGuard::portsWindow();
        h.main = [this]() -> quorel::MainWindowApi& { return mainwin; };
        h.mainIsOpen = [] { return true; };
        h.mainClose = [] {};
        return h;
    }

    // Before the derived fixtures' loopbacks go: the window's MIDI objects go first.
    void TearDown() override {
        if (midiio::isOpen()) midiio::instance().closeWindow();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ~PortsWindowTest() override {
        midisr::reset();
        config::reset();
    }

    midiio& window() { return midiio::instance(); }
    midiports::TrafficLog& inLog() { return window().inLog(); }
    midiports::TrafficLog& outLog() { return window().outLog(); }

    void press(kelkey* key) { EXPECT_TRUE(key->MouseDown(1, 1)); }

    // Presses "Save to midiio.txt" and lets the event loop run until the save has ended (it
    // writes on a thread of its own).
    void saveLogs() {
        midiio& w = window();
        w.PushButton1->click();
        ASSERT_TRUE(testsupport::waitFor([&w] { return !w.saving(); }, 20000));
    }

    void choose(QComboBox* combo, const std::string& text) {
        const int row = combo->findText(QString::fromStdString(text));
        ASSERT_GE(row, 0) << text;
        combo->setCurrentIndex(row);
    }

    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    testsupport::FakeMainWindow mainwin;
    // The configuration requests of the device back-end are counted, not sent.
    testsupport::SeamGuard seams{hooks(), testsupport::SeamGuard::Requests::Recorded};
    std::vector<int>& quits = seams.quits;
    int& requests = seams.requests;
};

class PortsWindow : public PortsWindowTest {
  protected:
    midikit::loopback::CoreLoopbackGuard lb;
};

class DeviceWindow : public PortsWindowTest {
  protected:
    DeviceWindow() { core->clientError = -1; } // no sequencer client: the devices serve

    // Chooses the devices by name and presses both keys, as the user does.
    void openBoth(const std::string& in, const std::string& out) {
        midiio& w = window();
        choose(w.midiin, in);
        choose(w.MidiOut, out);
        press(w.minopen);
        press(w.moutopen);
        deliver();
        ASSERT_TRUE(w.minopen->lit);
        ASSERT_TRUE(w.moutopen->lit);
    }

    midikit::loopback::CoreLoopbackGuard core;
    midikit::loopback::DeviceLoopbackGuard lb;
};

} // namespace portstest
