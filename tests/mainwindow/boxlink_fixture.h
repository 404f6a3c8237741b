#pragma once
// Both windows as the program runs them, over the in-process MIDI loopback with the simulated
// box on its first source and destination. Message boxes and choosers are recorded, the
// program's folder is temporary and the application's quit is recorded instead of performed.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QLabel>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "boxsim/box.h"
#include "controls/kelkey.h"
#include "controls/keybd.h"
#include "controls/trackarmf.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "support/fakes.h"
#include "support/seams.h"

namespace boxlinktest {

using testsupport::Bytes;
using testsupport::hex;
using testsupport::toHex;

class BoxLinkFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        midisr::reset();
        config::reset();
    }

    // Both real windows.
    static quorel::WindowHooks hooks() {
        quorel::WindowHooks h = testsupport::SeamGuard::portsWindow();
        mainwindow::fillMainHooks(h);
        return h;
    }

    void TearDown() override {
        mainwindow::closeWindow();
        if (midiio::isOpen()) midiio::instance().closeWindow();
        if (trackarmf::isOpen()) trackarmf::instance().close();
        keybd::closeAtQuit();
        flushDeletes();
        midisr::reset();
        config::reset();
    }

    static void flushDeletes() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The main window as the program opens it (which makes the ports window), with the box's
    // ports opened on the ports window when asked. The box has heard nothing yet.
    mainwindow::main& open(bool withPorts = true) {
        mainwindow::main& w = mainwindow::instance();
        if (withPorts) openPorts();
        settle();
        box.received.clear();
        return w;
    }

    // Opens the input and the output on the ports window, as the user's clicks do.
    void openPorts() {
        midiio& ports = midiio::instance();
        ports.minopen_MouseDown(0, 0);
        ports.moutopen_MouseDown(0, 0);
        EXPECT_TRUE(ports.minopen->lit);
        EXPECT_TRUE(ports.moutopen->lit);
        settle();
        box.received.clear();
    }

    // Refresh > Update Config's requests, run until the box has answered them all; returns
    // what the box heard. The revision reply answers the last request: its line is cleared
    // to see it come back.
    std::vector<std::string> readConfiguration(mainwindow::main& w) {
        w.corerev->clear();
        midisr::rqallconfig();
        EXPECT_TRUE(waitFor([&] { return !w.corerev->text().isEmpty(); }));
        settle();
        return takeReceived();
    }

    // Runs the event loop until pred holds; false after 20 s without it.
    static bool waitFor(const std::function<bool()>& pred) {
        QDeadlineTimer deadline(20000);
        while (!pred()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // Runs the event loop until nothing more is delivered in either direction.
    void settle() {
        for (int quiet = 0; quiet < 5;) {
            const std::size_t before = box.received.size();
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents();
            quiet = box.received.size() == before ? quiet + 1 : 0;
        }
    }

    // What the box heard since the last call, as hex texts.
    std::vector<std::string> takeReceived() {
        std::vector<std::string> out;
        for (const Bytes& b : box.received)
            out.push_back(toHex(b));
        box.received.clear();
        return out;
    }

    midikit::loopback::CoreLoopbackGuard loopback;
    boxsim::Box box;
    boxsim::CoreLoopbackBox link{box, *loopback};
    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    testsupport::SeamGuard seams{hooks()};
    // Either window asks to quit through the one seam.
    std::vector<int>& quits = seams.quits;
    std::vector<int>& portsQuits = seams.quits;
};

} // namespace boxlinktest
