// The program when its MIDI server is missing or goes away.
//
// Without any MIDI service the program says "Couldn't create a MIDI Client..." and ends with
// status 1: a program that could not do its work must not report success. Its own start-up and
// event loop run in-process; the message box is answered at once, as the user's OK answers it.
//
// A send that fails as the JACK server goes: its modal message box (a real one, on the offscreen
// platform) is up while the program hears of the loss, and the user dismisses it, or the
// session ends (the server killed and SIGHUP, as at logout) while it is up. The program's own
// start-up runs in-process, on a server of the test's own that the test kills; only the
// application's exit is recorded instead of performed.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "controls/kelkey.h"
#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "midikit/jack/privatejackd.h"
#include "midiports/midiio.h"
#include "midiports/midithread.h"
#include "midiports/trafficlog.h"
#include "platform/desktop.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/kit.h"
#include "platform/qtdesktop.h"
#include "platform/quitsignals.h"
#include "support/fakes.h"
#include "support/seams.h"
#include "support/waitfor.h"

#ifndef QUOREL_BOXSIM_PROGRAM
#error "QUOREL_BOXSIM_PROGRAM names the boxsim program"
#endif

namespace {

int count(const midiports::TrafficLog& log, const std::string& text) {
    int n = 0;
    for (int r = 0; r < log.count(); ++r)
        n += log.rowText(r) == text;
    return n;
}

// Whether the descriptor has something to read now.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 0) == 1;
}

} // namespace

TEST(MessageBoxWhileTheServerGoes, NothingIsUsedThatTheBoxLetGo) {
    struct Case {
        const char* what;
        bool logout; // else the user presses OK
    };
    for (const Case c : {Case{"dismissed", false}, Case{"logout", true}}) {
        SCOPED_TRACE(c.what);
        std::optional<midikit::loopback::CoreLoopbackGuard> noSequencer;
        if (midikit::coreKitAvailable()) {
            noSequencer.emplace();
            (*noSequencer)->clientError = -1;
        }
        jacktest::PrivateJackd jackd;
        ASSERT_TRUE(jackd.start());
        jacktest::installJack();
        const std::string boxName = "msgbox" + std::to_string(getpid());
        jacktest::Child box;
        ASSERT_TRUE(box.start({QUOREL_BOXSIM_PROGRAM, "--name", boxName}, true));
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return box.output().find("READY") != std::string::npos; }, 10000));

        // The program as main() starts it, with real message boxes.
        testsupport::TempProgramFolder folder;
        testsupport::SeamGuard seams{quorel::windowHooks()};
        const std::vector<int>& quits = seams.quits;
        platform::installQtDesktop();
        // A box the start-up raises (a server too slow to take the client on a loaded machine)
        // is the test's failure, said, not a hang.
        std::vector<std::string> atStartUp;
        QTimer startUpWatch;
        startUpWatch.setInterval(5);
        QObject::connect(&startUpWatch, &QTimer::timeout, [&] {
            if (auto* mb = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                atStartUp.push_back(mb->text().toStdString());
                mb->done(QMessageBox::Ok);
            }
        });
        startUpWatch.start();
        quorel::startupModules();
        platform::QuitSignals quitSignals;
        quorel::startProgram(*qApp, &quitSignals);
        testsupport::settle();
        startUpWatch.stop();
        ASSERT_TRUE(atStartUp.empty()) << "at start-up: " << atStartUp.front();
        mainwindow::main& w = mainwindow::instance();
        midiio& ports = midiio::instance();
        ASSERT_EQ(ports.backend(), midiio::Backend::Device);
        ports.midiin->setCurrentIndex(
            ports.midiin->findText(QString::fromStdString(boxName + ":out")));
        ports.MidiOut->setCurrentIndex(
            ports.MidiOut->findText(QString::fromStdString(boxName + ":in")));
        ports.minopen_MouseDown(0, 0);
        ports.moutopen_MouseDown(0, 0);
        ASSERT_TRUE(
            testsupport::waitFor([&] { return ports.minopen->lit && ports.moutopen->lit; }));
        // The configuration read that the second open asks for is over once the revision shows.
        ASSERT_TRUE(testsupport::waitFor([&] { return w.corerev->text() != "corerev"; }, 10000));
        testsupport::settle();

        // The server goes; the pump has not raised it yet when Play is pressed, so the send
        // fails (error 6) and its box comes up. Inside the box the pump runs again and the
        // loss closes both devices.
        ports.midithread1->Kill();
        jackd.stop();
        ASSERT_TRUE(testsupport::waitFor([&] { return readable(ports.winmidi()->WakeHandle()); }));
        std::string shown;
        bool signalled = false;
        QTimer script;
        script.setInterval(5);
        const QDeadlineTimer deadline(15000);
        QObject::connect(&script, &QTimer::timeout, [&] {
            auto* mb = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!mb) return;
            if (shown.empty()) {
                shown = mb->text().toStdString();
                ports.midithread1->Run();
            }
            if (deadline.hasExpired()) {
                mb->done(QMessageBox::Ok); // never hang here
            } else if (!ports.minopen->lit && !ports.moutopen->lit) {
                if (!c.logout) {
                    mb->button(QMessageBox::Ok)->click();
                } else if (!signalled) {
                    signalled = true;
                    ::kill(getpid(), SIGHUP);
                }
            }
        });
        script.start();
        w.kcmd[0]->MouseDown(0, 0); // Play
        script.stop();
        EXPECT_EQ(shown, "6: Output unknown");
        EXPECT_FALSE(deadline.hasExpired()) << "the box was still up";

        if (c.logout) {
            // The quit runs once the box is gone: both windows close and the settings are kept.
            ASSERT_TRUE(testsupport::waitFor([&] { return !quits.empty(); }));
            EXPECT_EQ(quits, std::vector<int>{0});
            EXPECT_FALSE(midiio::isOpen());
            EXPECT_FALSE(mainwindow::isOpen());
            EXPECT_TRUE(QFile::exists(QString::fromStdString(folder.file("winmidi.ini"))));
        } else {
            // The failed send closed both sides before its box; the loss's rows come with the
            // pump's next pass.
            EXPECT_TRUE(testsupport::waitFor(
                [&] { return count(ports.outLog(), "Output: Close") > 0; }, 10000));
            testsupport::settle();
            EXPECT_FALSE(ports.minopen->lit);
            EXPECT_FALSE(ports.moutopen->lit);
            EXPECT_EQ(count(ports.inLog(), "MIDI server went away"), 1);
            EXPECT_EQ(count(ports.inLog(), "Input: Closed"), 1);
            EXPECT_EQ(count(ports.outLog(), "Output: Close"), 1);
            EXPECT_TRUE(quits.empty());
            mainwindow::closeWindow();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        platform::setDefaultDesktop(nullptr);
        box.signal(SIGTERM);
        box.ended(3000);
        midikit::reset();
    }
}

TEST(NoMidiService, TheProgramSaysSoAndEndsWithStatus1) {
    std::optional<midikit::loopback::CoreLoopbackGuard> noSequencer;
    if (midikit::coreKitAvailable()) {
        noSequencer.emplace();
        (*noSequencer)->clientError = -1;
    }
    const QByteArray server = qgetenv("JACK_DEFAULT_SERVER");
    qputenv("JACK_DEFAULT_SERVER", "quorel-no-such-server");
    midikit::reset();
    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    testsupport::SeamGuard seams{quorel::windowHooks()};
    // The ports window's quit ends the loop as the program's does; the main window's, at the
    // application's end, is only recorded, as no loop is left for it to end.
    platform::setQuitHandler([&seams](int status) {
        seams.quits.push_back(status);
        if (status == 1)
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    });

    quorel::startupModules();
    quorel::startProgram(*qApp, nullptr);
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"Couldn't create a MIDI Client..."});
    QTimer never; // a loop that nothing ends would hold the test until CTest's timeout
    never.setSingleShot(true);
    QObject::connect(&never, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    never.start(30000);
    EXPECT_EQ(quorel::exec(), 1);
    // The application's end closed both windows.
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_FALSE(mainwindow::isOpen());

    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qputenv("JACK_DEFAULT_SERVER", server);
    midikit::reset();
}
