// quorel_screenshots OUTPUT_FOLDER: the README's pictures of every window, made by the
// program's own code with real content: the windows as the program opens them, over the
// in-process MIDI loopback with the simulated box on it, the ports opened as the user opens
// them, the box's configuration read, a locate typed on the keypad and the time code run.
// scripts/screenshots.sh builds and runs it; the program itself takes no option for this.
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise. Every wait is for a
// fact, bounded; a message box on the way, or a fact that never comes, ends it with status 1.

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "boxsim/box.h"
#include "controls/keybd.h"
#include "controls/tckey.h"
#include "controls/trackarmf.h"
#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "platform/desktop.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/quitsignals.h"
#include "protocol/midisr.h"

namespace {

// Nothing here should bring up a box: one that does says what went wrong.
class TellingDesktop final : public platform::Desktop {
  public:
    void messageBox(const std::string& text) override {
        std::fprintf(stderr, "message box: %s\n", text.c_str());
        ++boxes;
    }
    std::optional<std::string> chooseOpenFile(const platform::FileChooserRequest&) override {
        return std::nullopt;
    }
    bool openWithDefaultApplication(const std::string&) override { return false; }
    int boxes = 0;
};

bool waitFor(const char* what, const std::function<bool()>& fact) {
    QDeadlineTimer deadline(20000);
    while (!fact()) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "gave up waiting for %s\n", what);
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Until the box has heard nothing new for a few passes: every answer is in.
void settle(const boxsim::Box& box) {
    for (int quiet = 0; quiet < 5;) {
        const std::size_t before = box.received.size();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        quiet = box.received.size() == before ? quiet + 1 : 0;
    }
}

bool save(QWidget& window, const QString& folder, const char* name) {
    const QString path = QDir(folder).filePath(QString::fromLatin1(name));
    // Opaque, whatever the grab's own format: the same window makes the same file.
    if (!window.grab().toImage().convertToFormat(QImage::Format_RGB32).save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Refresh > Update Config, as far as the box's answers: the revision answers last.
bool readConfiguration(mainwindow::main& w, const boxsim::Box& box) {
    w.corerev->clear();
    midisr::rqallconfig();
    if (!waitFor("the box's configuration", [&] { return !w.corerev->text().isEmpty(); }))
        return false;
    settle(box);
    return true;
}

int run(const QString& out) {
    TellingDesktop desktop;
    platform::setDesktop(&desktop);
    // The settings the windows read and write at their close go to a folder of their own.
    QTemporaryDir folder;
    if (!folder.isValid()) return 1;
    platform::setProgramFolder(folder.path().toStdString());
    platform::setQuitHandler([](int) {});

    midikit::loopback::CoreLoopbackGuard loopback;
    boxsim::Box box;
    boxsim::CoreLoopbackBox link{box, *loopback};

    quorel::startupWindows(*QCoreApplication::instance());
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    ports.minopen_MouseDown(0, 0);
    ports.moutopen_MouseDown(0, 0);
    if (!waitFor("both ports open", [&] { return ports.minopen->lit && ports.moutopen->lit; }))
        return 1;
    if (!readConfiguration(w, box)) return 1;

    // A locate typed on the keypad, pictured before OK sends it.
    bool keypadSaved = false;
    QTimer keypad;
    keypad.setInterval(10);
    QObject::connect(&keypad, &QTimer::timeout, [&] {
        // Active: the keypad starts its entry once it has the focus, and OK means nothing before.
        if (!keybd::isOpen() || !keybd::instance().isVisible() ||
            !keybd::instance().isActiveWindow())
            return;
        keypad.stop();
        keybd& pad = keybd::instance();
        pad.poz->setcaption("01:00:00:00");
        keypadSaved = save(pad, out, "keypad.png");
        pad.kok_MouseDown(0, 0);
    });
    keypad.start();
    w.locatek_MouseDown(0, 0);
    keypad.stop();
    if (!keypadSaved) return 1;
    if (!waitFor("the box at the locate", [&] { return w.mpoz->caption == "01:00:00:00"; }))
        return 1;

    // Play until the time code has run a second, then Stop, and locate to the same place
    // again: the pictures come out the same at every run, time code shown.
    w.kcmd_MouseDown(*w.kcmd[0], 0, 0);
    if (!waitFor("a second of time code", [&] { return w.mpoz->caption >= "01:00:01:00"; }))
        return 1;
    w.kcmd_MouseDown(*w.kcmd[1], 0, 0);
    if (!waitFor("the box to stop", [&] { return !box.playing(); })) return 1;
    // Where Stop caught the time code is chance: the "mtc" box shows the last quarter frame of
    // the locate's hours (piece 7 of 01 at 25 frames a second), as if the box had stopped there.
    box.send({0xF1, 0x72});
    if (!waitFor("the last quarter frame", [&] { return ports.mtcstr->text() == "72"; })) return 1;
    midisr::midilocate("01:00:00:00");
    if (!waitFor("the box at the locate", [&] { return w.mpoz->caption == "01:00:00:00"; }))
        return 1;
    settle(box);

    if (!save(w, out, "main-compact.png")) return 1;
    // The logs then hold one reading of the configuration, the same at every run.
    ports.kclear_Action();
    // View > Advanced reads the configuration again, as the menu does.
    w._ViewAdvanced_Action();
    if (!readConfiguration(w, box)) return 1;
    if (!save(w, out, "main-advanced.png")) return 1;
    // A log lays out its rows a moment after they came; the picture waits for its scroll bar.
    const auto laidOut = [](midiports::TrafficLogView* view, const midiports::TrafficLog& log) {
        const int shown =
            std::max(1, view->viewport()->height() / (view->fontMetrics().height() + 2));
        return view->verticalScrollBar()->maximum() == std::max(0, log.count() - shown);
    };
    if (!waitFor("the logs laid out", [&] {
            return laidOut(ports.eListin, ports.inLog()) && laidOut(ports.eListout, ports.outLog());
        }))
        return 1;
    if (!save(ports, out, "ports.png")) return 1;
    w._ViewTrackArm_Action();
    if (!waitFor("the track-arm window",
                 [] { return trackarmf::isOpen() && trackarmf::instance().isVisible(); }))
        return 1;
    if (!save(trackarmf::instance(), out, "trackarm.png")) return 1;

    trackarmf::instance().close();
    mainwindow::closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    platform::setDesktop(nullptr);
    return desktop.boxes ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    quorel::startupModules();
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(out)) return 1;
    return run(out);
}
