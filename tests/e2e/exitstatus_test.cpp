// Without any MIDI service the program says "Couldn't create a MIDI Client..." and ends with
// status 1: a program that could not do its work must not report success. The program's own
// start-up and event loop run in-process; the message box is answered at once, as the user's OK
// answers it.
#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/kit.h"
#include "support/fakes.h"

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
    std::vector<int> quits;
    mainwindow::setQuitHandler([&](int status) { quits.push_back(status); });

    quorel::startupModules();
    QApplication::setQuitOnLastWindowClosed(false);
    quorel::startupWindows(*qApp);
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
    mainwindow::setQuitHandler({});
    qputenv("JACK_DEFAULT_SERVER", server);
    midikit::reset();
}
