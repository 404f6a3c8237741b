// A second copy of the program for the end-to-end tests over the kernel's sequencer: the
// program's own start-up in a process and a program folder of its own, driven as its user drives
// it. It opens both ports on the row given, chooses the image given for a firmware download and
// presses "Select File"; then it says on its standard output what it was told ("TOLD <text>"),
// until its standard input closes, when it quits as File > Quit does.
//
//   e2e_alsa_copy ROW IMAGE
//
// First lines: "STARTED <1 when the download runs, else 0>", or "FAILED <why>".
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "controls/kelkey.h"
#include "e2e/programrun.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "protocol/midisr.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 3) {
        say("FAILED usage: e2e_alsa_copy ROW IMAGE");
        return 2;
    }
    const QString row = QString::fromLocal8Bit(argv[1]);
    e2e::ProgramRun program;
    if (!mainwindow::isOpen() || !midiio::isOpen()) {
        say("FAILED the windows did not open");
        return 1;
    }
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    for (QComboBox* list : {ports.midiin, ports.MidiOut}) {
        // Its rows add the ports connected to the box (the first copy's) to the box's names.
        const int at = list->findText(row, Qt::MatchStartsWith);
        if (at < 0) {
            say("FAILED no row " + row.toStdString());
            return 1;
        }
        list->setCurrentIndex(at);
    }
    ports.minopen->MouseDown(1, 1);
    ports.moutopen->MouseDown(1, 1);
    if (!ports.minopen->lit || !ports.moutopen->lit) {
        say("FAILED the ports did not open");
        return 1;
    }
    program.desktop.answers.push_back(std::string(argv[2]));
    w.Download->click();
    w.Firmware->click();
    say(std::string("STARTED ") + (midisr::state().downfw ? "1" : "0"));

    std::size_t told = 0;
    QTimer tell;
    QObject::connect(&tell, &QTimer::timeout, [&] {
        for (; told < program.desktop.messages.size(); ++told)
            say("TOLD " + program.desktop.messages[told]);
    });
    tell.start(10);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof buf) > 0) return;
        input.setEnabled(false);
        w.close();
        app.quit();
    });
    app.exec();
    return 0;
}
