// The firmware download through the MIDI loopback with the simulated box acknowledging each
// block at once: blocks per second and the program's own time per block. A block must cost
// the program well under 20 microseconds, so that the link, not the program, sets the pace.
//
// The program's own time is the UI thread's CPU time inside event handlers (every event the
// application delivers: the acknowledgement reaching the input port, which reads, packs, sends
// and counts the next block), less the time the simulated box spent hearing and answering.
// The UI thread's whole CPU time is printed beside it; the difference is the event loop
// waiting for and picking up the next event (poll, eventfd), which a real MIDI service's
// delivery costs as well.
//
// Two set-ups: both windows hidden, and both windows shown, where every block also redraws
// the byte count and the two traffic logs (offscreen platform; each block is its own turn of
// the event loop, so each is drawn).

#include <QApplication>
#include <QFile>
#include <QPushButton>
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
#include "platform/quitsignals.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "support/fakes.h"

namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sums the CPU time of every outermost event delivery.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool r = QApplication::notify(receiver, event);
            --depth_;
            return r;
        }
        const double t0 = threadSeconds();
        const bool r = QApplication::notify(receiver, event);
        handlers += threadSeconds() - t0;
        --depth_;
        return r;
    }
    double handlers = 0;

  private:
    int depth_ = 0;
};

struct Result {
    long blocks = 0;
    double wall = 0;     // seconds
    double cpu = 0;      // UI thread CPU seconds
    double handlers = 0; // of which inside event handlers
    double box = 0;      // of which the simulated box
    bool complete = false;
    double programPerBlock() const { return (handlers - box) / static_cast<double>(blocks) * 1e6; }
};

void pump(int turns) {
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents();
}

Result download(TimedApplication& app, const std::vector<uint8_t>& image, const std::string& path,
                bool shown) {
    midisr::reset();
    config::reset();
    midikit::loopback::CoreLoopbackGuard loopback;
    boxsim::Box box;
    boxsim::CoreLoopbackBox link(box, *loopback);
    Result r;
    link.destination->onReceive = [&box, &r](const std::vector<uint8_t>& b) {
        const double t0 = threadSeconds();
        box.receive(b);
        r.box += threadSeconds() - t0;
    };
    testsupport::FakeDesktop desktop;

    quorel::WindowHooks h;
    midiio::fillHooks(h);
    mainwindow::fillMainHooks(h);
    quorel::setWindowHooks(h);
    platform::setQuitHandler([](int) {});

    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    ports.minopen_MouseDown(0, 0);
    ports.moutopen_MouseDown(0, 0);
    if (!shown) {
        ports.hide();
        w.hide();
    }
    pump(50);
    w.Download->click();
    pump(50);
    box.firmware.clear();
    desktop.answers.push_back(path);

    r.box = 0;
    app.handlers = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = threadSeconds();
    w.Firmware->click(); // the first block; the acknowledgements send the rest
    while (midisr::state().downfw)
        QCoreApplication::processEvents();
    r.cpu = threadSeconds() - cpu0;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.handlers = app.handlers;
    pump(50);

    r.blocks = static_cast<long>(box.firmware.size());
    std::vector<uint8_t> got;
    for (const auto& d : box.firmware)
        got.insert(got.end(), d.begin(), d.end());
    r.complete = got == image && desktop.messages.empty();

    mainwindow::closeWindow();
    if (midiio::isOpen()) midiio::instance().closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    quorel::setWindowHooks({});
    platform::setQuitHandler({});
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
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
        if (!f.open(QIODevice::WriteOnly)) return 2;
        f.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
    }

    std::printf("firmware download of %zu bytes through the loopback, box acknowledging at "
                "once\n",
                image.size());
    bool ok = true;
    for (bool shown : {false, true}) {
        std::vector<Result> runs;
        for (int i = 0; i < (shown ? 3 : 7); ++i)
            runs.push_back(download(app, image, path, shown));
        std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) {
            return a.programPerBlock() < b.programPerBlock();
        });
        const Result& m = runs[runs.size() / 2];
        const double n = static_cast<double>(m.blocks);
        std::printf("%s: %ld blocks, %.0f blocks per second; per block: program %.1f us "
                    "(UI thread in all %.1f us, simulated box %.1f us)%s\n",
                    shown ? "windows shown " : "windows hidden", m.blocks, n / m.wall,
                    m.programPerBlock(), m.cpu / n * 1e6, m.box / n * 1e6,
                    m.complete ? "" : "  INCOMPLETE");
        ok = ok && m.complete;
        if (!shown) {
            std::printf("target under 20 us of the program's time per block: %s\n",
                        m.programPerBlock() < 20.0 ? "met" : "NOT met");
            ok = ok && m.programPerBlock() < 20.0;
        }
    }
    return ok ? 0 : 1;
}
