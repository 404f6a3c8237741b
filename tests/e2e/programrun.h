#pragma once
// The program's own start-up in the test process (the calls src/app/main.cpp makes, on the
// test's QApplication), with only what would block on a person replaced: message boxes and the
// file chooser (a recording desktop), and the exit (recorded, since the test owns the event
// loop). The settings file lives in a temporary program folder.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <vector>

#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "support/fakes.h"

namespace e2e {

struct ProgramRun {
    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    std::vector<int> quits; // exit statuses the program asked for

    ProgramRun() {
        mainwindow::setQuitHandler([this](int status) { quits.push_back(status); });
        quorel::startupModules();
        QApplication::setQuitOnLastWindowClosed(false);
        quorel::startupWindows(*qApp);
    }
    ~ProgramRun() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mainwindow::setQuitHandler({});
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
};

} // namespace e2e
