// quorelcfg start-up: the quit signals first, the module defaults and the file types, then the
// framework with the application object and the main window, then the event loop until the
// main window closes.
#include <QApplication>

#include "mainwindow/app.h"
#include "platform/midikit/kit.h"
#include "platform/qtdesktop.h"
#include "platform/quitsignals.h"

namespace {

// Before anything else: the libraries' start-up code and the framework's take a while, and a
// signal meanwhile must end the program as File > Quit does, not by its default action. Run
// from the executable's pre-initialisation array, this is the program's first code, right
// after the system has loaded it and its libraries.
void catchEarly(int, char**, char**) {
    platform::catchQuitSignals();
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kCatchEarly)(int, char**,
                                                                        char**) = catchEarly;

} // namespace

int main(int argc, char** argv) {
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
