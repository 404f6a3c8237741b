#include "mainwindow/app.h"

#include <QApplication>
#include <QDialog>
#include <QThread>
#include <QTimer>
#include <cstring>
#include <optional>

#include "controls/keybd.h"
#include "mainwindow/mainwin.h"
#include "platform/desktop.h"
#include "platform/folderlock.h"
#include "platform/qtdesktop.h"
#include "platform/quitsignals.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "protocol/quorelmenu.h"
#include "protocol/windowapi.h"

namespace quorel {
namespace {

std::optional<FileType>& textType() {
    static std::optional<FileType> t;
    return t;
}

// The program's run as far as quitting goes.
struct Run {
    bool started = false; // the windows are made
    int mainLevel = 0;    // the event loop depth at which exec() runs the program, 0 outside it
    bool signalled = false;
    bool pending = false; // a signal's quit waits for the nested loops to unwind
};

Run& run() {
    static Run r;
    return r;
}

// Closes every modal box, chooser and keypad, innermost first. Each one's nested loop ends
// once control gets back to it.
void closeModalWindows() {
    // A minimised keypad is no modal window to the framework, but its entry still waits.
    if (keybd::isOpen()) keybd::instance().close();
    for (QWidget* w = QApplication::activeModalWidget(); w;) {
        if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->reject();
        else
            w->close();
        QWidget* next = QApplication::activeModalWidget();
        if (next == w) break; // it would not go
        w = next;
    }
}

// A quit that ran inside a nested loop would pull the windows from under the code that is
// waiting on that loop; it runs from the program's own loop instead, once start-up is done.
void runPendingQuit() {
    Run& r = run();
    if (!r.pending) return;
    closeModalWindows();
    if (!r.started || QThread::currentThread()->loopLevel() > r.mainLevel) {
        QTimer::singleShot(10, qApp, runPendingQuit);
        return;
    }
    r.pending = false;
    // The quit's own messages (a settings file that cannot be written) are shown again.
    platform::setDialogsDismissed(false);
    if (mainwindow::isOpen())
        mainwindow::instance()._FileQuit_Action();
    else
        platform::requestQuit(0);
}

} // namespace

const FileType& FileTypes::pText() {
    if (!textType()) build();
    return *textType();
}

void FileTypes::build() {
    textType() = FileType{"text", "TEXT", "", "QRCF"};
}

App::App(QCoreApplication& app) : QObject(&app) {
    quorelMenu();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, this, [] { Event_Close(); });
}

void App::Event_Close() {
    const WindowHooks& h = windowHooks();
    if (midiioIsOpen()) {
        if (h.midiioKillThread) h.midiioKillThread();
        if (h.midiioClose) h.midiioClose();
    }
    if (mainIsOpen() && h.mainClose) h.mainClose();
}

void startupModules() {
    midisr::reset();
    config::reset();
    FileTypes::build();
}

App* startupWindows(QCoreApplication& app) {
    Run& r = run();
    r = Run{.mainLevel = r.mainLevel};
    platform::setDialogsDismissed(false);
    auto* a = new App(app);
    mainwindow::installWindowHooks();
    mainwindow::instance();
    r.started = true;
    return a;
}

bool takeSettingsFile() {
    // Held until the program ends, or the next start in the same process (tests).
    static platform::FolderLock lock;
    switch (lock.take(platform::programFile("winmidi.ini"))) {
    case platform::FolderLock::Outcome::Taken:
        return true;
    case platform::FolderLock::Outcome::Unlocked:
        // The copy goes on: it can do its work, but another one would not be noticed.
        platform::desktop().messageBox(
            "The folder \"" + lock.folder() + "\" of the settings cannot be locked (" +
            std::strerror(lock.error()) +
            "), so a second copy of the program started on the same settings would not be "
            "noticed. Run only one copy on these settings: two copies on one box would both take "
            "its answers.");
        return true;
    case platform::FolderLock::Outcome::Held:
        break;
    }
    platform::desktop().messageBox("The program is already running with the settings in \"" +
                                   lock.folder() + "\". This copy ends without touching them.");
    platform::requestQuit(1);
    return false;
}

App* startProgram(QCoreApplication& app, platform::QuitSignals* quitSignals) {
    QApplication::setQuitOnLastWindowClosed(false);
    if (quitSignals) quitSignals->onQuit([] { quitAsFileQuit(); });
    // Before the windows, which open the MIDI service and read the settings: two copies on one
    // box would both take its acknowledgements, and both write the same file.
    if (!takeSettingsFile()) return nullptr;
    return startupWindows(app);
}

void quitAsFileQuit() {
    Run& r = run();
    if (r.pending) return;
    r.signalled = true;
    r.pending = true;
    platform::setDialogsDismissed(true);
    closeModalWindows();
    QTimer::singleShot(0, qApp, runPendingQuit);
}

int exec() {
    Run& r = run();
    r.mainLevel = 1;
    const int status = QApplication::exec();
    r.mainLevel = 0;
    return r.signalled ? 0 : status;
}

} // namespace quorel
