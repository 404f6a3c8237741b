#pragma once
// The real ports window on the Windows-style back-end over a device loopback: the core
// back-end is a loopback that cannot make a client, so the window chooses the devices whatever
// the machine has. Message boxes, the program's folder and the main window are recorded.

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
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

namespace winmiditest {

// A main window that counts the configuration requests and takes what the core writes.
class RecordingMain final : public quorel::MainWindowApi {
  public:
    void updpoz(const std::string& text) override { positions.push_back(text); }
    void updconf() override { ++updconfCalls; }
    quorel::ConfigMirror& Uconfig() override { return u; }
    quorel::ConfigMirror& iconfig() override { return i; }
    quorel::ConfigMirror& mconfig() override { return m; }
    void setCorerev(const std::string&) override {}
    void setMainrev(const std::string&) override {}
    void gpinDisplay(uint8_t) override {}
    void descClear() override {}
    void descAddRow(const std::string&) override {}
    void setDCount(const std::string&) override {}
    void setKResetEnabled(bool) override {}
    void rqallconfig() override { ++requests; }

    int requests = 0;
    int updconfCalls = 0;
    std::vector<std::string> positions;
    quorel::ConfigMirror u{}, i{}, m{};
};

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

class DeviceWindow : public ::testing::Test {
  protected:
    DeviceWindow() {
        core->clientError = -1; // no sequencer client: the device back-end serves
        midisr::reset();
        config::reset();
        midisr::init();
        midiio::setQuitHandler([this](int code) { quits.push_back(code); });
        quorel::WindowHooks h;
        midiio::fillHooks(h);
        h.main = [this]() -> quorel::MainWindowApi& { return mainwin; };
        h.mainIsOpen = [] { return true; };
        h.mainClose = [] {};
        quorel::setWindowHooks(std::move(h));
    }

    ~DeviceWindow() override {
        if (midiio::isOpen()) midiio::instance().closeWindow();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        quorel::setWindowHooks({});
        midiio::setQuitHandler({});
        midisr::reset();
        config::reset();
    }

    midiio& window() { return midiio::instance(); }
    midiports::TrafficLog& inLog() { return window().inLog(); }
    midiports::TrafficLog& outLog() { return window().outLog(); }

    // Lets the event loop run what is queued now: the pump's passes, the loopback's
    // deliveries. No timer tick is waited for.
    static void deliver() {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    void choose(QComboBox* combo, const std::string& text) {
        const int row = combo->findText(QString::fromStdString(text));
        ASSERT_GE(row, 0) << text;
        combo->setCurrentIndex(row);
    }

    // Chooses the devices by name and presses both keys, as the user does.
    void openBoth(const std::string& in, const std::string& out) {
        midiio& w = window();
        choose(w.midiin, in);
        choose(w.MidiOut, out);
        EXPECT_TRUE(w.minopen->MouseDown(1, 1));
        EXPECT_TRUE(w.moutopen->MouseDown(1, 1));
        deliver();
        ASSERT_TRUE(w.minopen->lit);
        ASSERT_TRUE(w.moutopen->lit);
    }

    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    midikit::loopback::CoreLoopbackGuard core;
    midikit::loopback::DeviceLoopbackGuard lb;
    RecordingMain mainwin;
    std::vector<int> quits;
};

} // namespace winmiditest
