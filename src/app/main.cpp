// quorelcfg start-up: the quit signals first, the module defaults and the file types, then the
// framework with the application object and the main window, then the event loop until the
// main window closes.
#include <QApplication>

#include "mainwindow/app.h"
#include "platform/midikit/kit.h"
#include "platform/qtdesktop.h"
#include "platform/quitsignals.h"

int main(int argc, char** argv) {
    // Before anything else: making the framework takes a while, and a signal meanwhile must
    // end the program as File > Quit does, not by its default action.
    platform::QuitSignals quitSignals;
    quorel::startupModules();
    QApplication app(argc, argv);
    platform::installQtDesktop();
    quorel::startProgram(app, &quitSignals);
    const int status = quorel::exec();
    // The MIDI kit goes here, while the framework is still up and within the kit's own bound
    // on a server that hangs, never in static destruction.
    midikit::reset();
    return status;
}
