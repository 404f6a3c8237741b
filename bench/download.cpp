// The firmware download through the MIDI loopback with the simulated box acknowledging each
// block at once: blocks per second, and the program's own time per block (the UI thread's
// CPU time less the time the simulated box spent hearing and answering). A block must cost
// the program well under 20 microseconds, so the link, not the program, sets the pace.
//
// Two set-ups: both windows hidden (the protocol core, the send path, the kit and the event
// loop), and both windows shown, where every block also updates the byte count and the two
// traffic logs on screen (offscreen platform; one repaint per block, since each block is its
// own turn of the event loop).

#include <QApplication>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "boxsim/box.h"
#include "controls/kelkey.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "support/fakes.h"

#include <QPushButton>

namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
    long blocks = 0;
    double wall = 0;   // seconds
    double cpu = 0;    // UI thread CPU seconds
    double boxCpu = 0; // of which the simulated box
    bool complete = false;
};

Result download(const std::vector<uint8_t>& image, const std::string& path, bool shown) {
    midisr::reset();
    config::reset();
    midikit::loopback::CoreLoopbackGuard loopback;
    boxsim::Box box;
    boxsim::CoreLoopbackBox link(box, *loopback);
    Result r;
    // Time the box apart from the program.
    link.destination->onReceive = [&box, &r](const std::vector<uint8_t>& b) {
        const double t0 = threadSeconds();
        box.receive(b);
        r.boxCpu += threadSeconds() - t0;
    };
    testsupport::FakeDesktop desktop;

    quorel::WindowHooks h;
    midiio::fillHooks(h);
    mainwindow::fillMainHooks(h);
    quorel::setWindowHooks(h);
    mainwindow::setPortsWindowControls(
        {[] { midiio::instance().show(); },
         [] { return midiio::isOpen() && midiio::instance().moutopen->lit; }});
    mainwindow::setQuitHandler([](int) {});

    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    ports.minopen_MouseDown(0, 0);
    ports.moutopen_MouseDown(0, 0);
    if (!shown) {
        ports.hide();
        w.hide();
    }
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();

    w.Download->click();
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    box.firmware.clear();
    r.boxCpu = 0;
    desktop.answers.push_back(path);

    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = threadSeconds();
    w.Firmware->click();
    while (midisr::state().downfw)
        QCoreApplication::processEvents();
    r.cpu = threadSeconds() - cpu0;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();

    r.blocks = static_cast<long>(box.firmware.size());
    std::vector<uint8_t> got;
    for (const auto& d : box.firmware)
        got.insert(got.end(), d.begin(), d.end());
    r.complete = got == image && desktop.messages.empty();

    mainwindow::closeWindow();
    if (midiio::isOpen()) midiio::instance().closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    quorel::setWindowHooks({});
    mainwindow::setPortsWindowControls({});
    mainwindow::setQuitHandler({});
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testsupport::TempProgramFolder folder;

    std::vector<uint8_t> image(100 * 1024);
    uint32_t x = 1;
    for (auto& b : image) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    const std::string path = folder.file("image.bin");
    {
        QFile f(QString::fromStdString(path));
        f.open(QIODevice::WriteOnly);
        f.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
    }

    std::printf("firmware download of %zu bytes through the loopback, box acknowledging at once\n",
                image.size());
    bool ok = true;
    for (bool shown : {false, true}) {
        std::vector<Result> runs;
        for (int i = 0; i < (shown ? 3 : 5); ++i)
            runs.push_back(download(image, path, shown));
        std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) {
            return a.cpu - a.boxCpu < b.cpu - b.boxCpu;
        });
        const Result& m = runs[runs.size() / 2];
        const double perBlock = (m.cpu - m.boxCpu) / static_cast<double>(m.blocks) * 1e6;
        std::printf("%s: %ld blocks, %.0f blocks per second, program %.1f us per block "
                    "(UI thread %.1f us, box %.1f us)%s\n",
                    shown ? "windows shown " : "windows hidden", m.blocks,
                    static_cast<double>(m.blocks) / m.wall, perBlock,
                    m.cpu / static_cast<double>(m.blocks) * 1e6,
                    m.boxCpu / static_cast<double>(m.blocks) * 1e6,
                    m.complete ? "" : "  INCOMPLETE");
        ok = ok && m.complete;
        if (!shown) {
            std::printf("target: under 20 us of the program's time per block: %s\n",
                        perBlock < 20.0 ? "met" : "NOT met");
            ok = ok && perBlock < 20.0;
        }
    }
    return ok ? 0 : 1;
}
