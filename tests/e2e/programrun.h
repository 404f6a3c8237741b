#pragma once
// The program's own start-up in the test process (src/app/main.cpp's, on the test's
// QApplication), with only what would block on a person replaced: message boxes and the file
// chooser (a recording desktop), and the exit (recorded, since the test owns the event loop).
// The settings file lives in a temporary program folder.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <vector>

#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "support/fakes.h"
#include "support/seams.h"

namespace e2e {

struct ProgramRun {
    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    testsupport::SeamGuard seams{quorel::windowHooks()};
    std::vector<int>& quits = seams.quits; // exit statuses the program asked for

    ProgramRun() {
        quorel::startupModules();
        quorel::startProgram(*qApp, nullptr);
    }
    ~ProgramRun() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
};

} // namespace e2e
