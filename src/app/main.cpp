// quorelcfg start-up: the module defaults and the file types, then the framework with the
// application object and the main window, then the event loop until the main window closes.
#include <QApplication>

#include "mainwindow/app.h"
#include "platform/midikit/kit.h"
#include "platform/qtdesktop.h"
#include "platform/quitsignals.h"

int main(int argc, char** argv) {
    quorel::startupModules();
    QApplication app(argc, argv);
    platform::installQtDesktop();
    // Taken over before the windows exist, so a signal during start-up is not lost; it is
    // acted on once the windows are there to quit.
    platform::QuitSignals quitSignals;
    // The main window's close ends the program; closing the ports window alone does not.
    QApplication::setQuitOnLastWindowClosed(false);
    quorel::startupWindows(app);
    quitSignals.onQuit([] { quorel::quitAsFileQuit(); });
    const int status = QApplication::exec();
    // The MIDI kit goes here, while the framework is still up and within the kit's own bound
    // on a server that hangs, never in static destruction.
    midikit::reset();
    return status;
}
