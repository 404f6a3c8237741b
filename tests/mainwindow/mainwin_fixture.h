#pragma once
// The real main window over a recording ports window: what the window sends, shows and
// writes, with message boxes and the program's folder faked and the application's quit
// recorded instead of performed.

#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "controls/keybd.h"
#include "mainwindow/mainwin.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "support/fakes.h"
#include "support/seams.h"

namespace mainwintest {

using testsupport::Bytes;
using testsupport::hex;

class MainWindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        config::reset();
        windows.ports.sendsGo = true;
    }

    // The fake ports window, counted, and the real main window.
    quorel::WindowHooks hooks() {
        quorel::WindowHooks h = quorel::windowHooks();
        h.midiio = [this]() -> quorel::PortsWindowApi& {
            ++portsAccessed;
            if (portsAccessed == 1)
                midiinAtFirstAccess = config::getstring("midiin");
            portsExists = true;
            return windows.ports;
        };
        h.midiioIsOpen = [this] { return portsExists; };
        h.midiioClose = [this] {
            ++portsClosed;
            portsExists = false;
        };
        h.midiioKillThread = [this] { ++threadKilled; };
        mainwindow::fillMainHooks(h);
        return h;
    }

    void TearDown() override {
        mainwindow::closeWindow();
        flushDeletes();
        keybd::closeAtQuit();
        flushDeletes();
        config::reset();
    }

    static void flushDeletes() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The window as the program opens it.
    mainwindow::main& open() { return mainwindow::instance(); }

    // Everything handed to the ports window since the last call.
    std::vector<std::string> takeSent() {
        std::vector<std::string> out;
        for (const Bytes& b : windows.ports.sent)
            out.push_back(testsupport::toHex(b));
        windows.ports.sent.clear();
        return out;
    }

    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    testsupport::FakeWindows windows;

    int portsAccessed = 0;
    int portsClosed = 0;
    int threadKilled = 0;
    bool portsExists = false;
    std::string midiinAtFirstAccess = "unset";
    testsupport::SeamGuard seams{hooks()};
    int& portsShown = windows.ports.shown;
    bool& outputLit = windows.ports.outputLit;
    std::vector<int>& quits = seams.quits;
};

} // namespace mainwintest
