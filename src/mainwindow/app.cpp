#include "mainwindow/app.h"

#include <QCoreApplication>
#include <optional>

#include "mainwindow/mainwin.h"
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

} // namespace

const FileType& FileTypes::pText() {
    if (!textType())
        build();
    return *textType();
}

void FileTypes::build() { textType() = FileType{"text", "TEXT", "", "QRCF"}; }

App::App(QCoreApplication& app) : QObject(&app) {
    quorelMenu();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, this, [] { Event_Close(); });
}

void App::Event_Close() {
    const WindowHooks& h = windowHooks();
    if (midiioIsOpen()) {
        if (h.midiioKillThread)
            h.midiioKillThread();
        if (h.midiioClose)
            h.midiioClose();
    }
    if (mainIsOpen() && h.mainClose)
        h.mainClose();
}

void startupModules() {
    midisr::reset();
    config::reset();
    FileTypes::build();
}

App* startupWindows(QCoreApplication& app) {
    auto* a = new App(app);
    mainwindow::installWindowHooks();
    mainwindow::instance();
    return a;
}

void quitAsFileQuit() {
    if (mainwindow::isOpen())
        mainwindow::instance()._FileQuit_Action();
    else
        QCoreApplication::exit(0);
}

} // namespace quorel
