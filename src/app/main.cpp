// quorelcfg start-up: the module defaults and the file types, then the framework with the
// application object and the main window, then the event loop until the main window closes.
#include <QApplication>

#include "mainwindow/app.h"
#include "platform/qtdesktop.h"

int main(int argc, char** argv) {
    quorel::startupModules();
    QApplication app(argc, argv);
    platform::installQtDesktop();
    // The main window's close ends the program; closing the ports window alone does not.
    QApplication::setQuitOnLastWindowClosed(false);
    quorel::startupWindows(app);
    return QApplication::exec();
}
