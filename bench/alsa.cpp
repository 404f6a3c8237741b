// ALSA sequencer benchmark, run inside the test machine by hand:
//   python3 tests/alsa/vm/alsavm.py exec build/alsa-vm -- build/bench/bench_alsa [SECONDS]
// Round trip of a request through the simulated box behind a snd-virmidi raw device
// (program -> sequencer -> raw MIDI -> box -> back), printed beside the same over the core
// loopback; receive throughput of a flood of 16 KiB system-exclusive messages from a device;
// and the whole program under a flood of clock bytes into its input for SECONDS (60): its
// memory over time, how long the Info box takes to open after a click, idle and under the
// flood, how long quitting takes under it, and what Info counts as lost.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/rawmidibox.h"
#include "e2e/programrun.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "platform/desktop.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/kit.h"
#include "procstatus.h"
#include "support/coreclient.h"
#include "support/seqpeer.h"
#include "support/sequencer.h"

using namespace midikit;
using testsupport::KitClient;

namespace {

// Sorts a copy and takes the element at floor(p × size), clamped to the last index. For 500 times,
// p 0.5 gives index 250 and p 0.99 gives index 495. Every caller passes at least one value.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// Revision requests one after the other, each waiting for its reply; the times in ms.
std::vector<double> roundTrips(KitClient& c, const std::shared_ptr<MidiEndpointKit>& box, int n) {
    // The same request is sent on every turn; any new entry in c.in->got counts as its reply.
    const testsupport::KitBytes request{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7};
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        // A reply is seen as the received count growing past this figure.
        const std::size_t before = c.in->got.size();
        QElapsedTimer t;
        t.start();
        // A send that fails ends the series; the times gathered so far are kept.
        if (c.sysex(box, request) != 0) break;
        // Events must be pumped, or the input port's deliveries never reach got.
        while (c.in->got.size() == before && t.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        // No reply within 2 s ends the series, so a dead box cannot stall the bench.
        if (c.in->got.size() == before) break;
        // With n = 520, the turns with i from 20 to 519 are kept, which is 500 times.
        if (i >= 20) ms.push_back(double(t.nsecsElapsed()) / 1e6); // the first ones warm up
    }
    return ms;
}

void report(const char* what, const std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("%s: no replies\n", what);
        return;
    }
    // The median and p99 both come from percentile on the kept times.
    std::printf("%s (%zu requests): median %.3f ms, p99 %.3f ms\n", what, ms.size(),
                percentile(ms, 0.5), percentile(ms, 0.99));
}

// Returns the median round trip in ms, or 0 when the device would not open, the port was missing
// or no reply came.
double alsaRoundTrip() {
    boxsim::Box box;
    boxsim::RawMidiBox raw(box);
    std::string error;
    if (!raw.open("/dev/snd/midiC0D0", error)) {
        std::printf("ALSA round trip: %s\n", error.c_str());
        return 0;
    }
    reset();
    KitClient c;
    auto port = c.find(false, "Virtual Raw MIDI 0-0", true);
    if (!port) {
        std::printf("ALSA round trip: no Virtual Raw MIDI 0-0\n");
        return 0;
    }
    // Both directions are connected: requests go out to the port, and the box's replies come back
    // in on it.
    c.in->ConnectSource(port);
    c.out->ConnectDestination(port);
    const auto ms = roundTrips(c, port, 520);
    report("ALSA sequencer round trip through the box on snd-virmidi", ms);
    // A result of 0 marks "no result"; main prints the ratio only when both medians are above 0.
    return ms.empty() ? 0 : percentile(ms, 0.5);
}

double loopbackRoundTrip() {
    // The guard and the link live to the end of the function, so the loopback and the box stay up
    // for every request.
    loopback::CoreLoopbackGuard lb;
    boxsim::Box box;
    boxsim::CoreLoopbackBox link(box, *lb);
    KitClient c;
    c.in->ConnectSource(c.source("Box Port"));
    const auto ms = roundTrips(c, c.destination("Box Port"), 520);
    report("core loopback round trip through the box", ms);
    return ms.empty() ? 0 : percentile(ms, 0.5);
}

void sysexFlood() {
    testsupport::VirtualRawDevice device(1);
    if (!device.ok()) {
        std::printf("flood: no snd-virmidi device\n");
        return;
    }
    reset();
    KitClient c;
    auto port = c.find(true, device.client(), true);
    if (!port) return;
    c.in->ConnectSource(port);
    // The report's KiB/s figure assumes each message is 16 KiB, the size of kMaxSysex.
    const int messages = 64;
    const auto message = testsupport::sysexOf(kMaxSysex);
    QElapsedTimer t;
    t.start();
    // The writes run on their own thread, because this thread must keep pumping events to receive
    // anything.
    std::thread writer([&] {
        for (int i = 0; i < messages; ++i)
            device.write(message);
    });
    // Until all arrived, or nothing more came for two seconds (what overran is lost).
    qint64 last = 0;
    std::size_t seen = 0;
    while (int(c.in->got.size()) < messages && t.elapsed() - last < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (c.in->got.size() != seen) {
            seen = c.in->got.size();
            last = t.elapsed();
        }
    }
    writer.join();
    // The rate is taken up to the last arrival, not up to the join. For example, 64 whole messages
    // by 2.0 s give 512 KiB/s and 32 messages/s.
    const double s = double(last) / 1e3;
    // Only messages equal byte for byte to the one sent count; truncated or merged ones do not.
    const auto whole = std::count(c.in->got.begin(), c.in->got.end(), message);
    std::printf("receive flood of %d x 16 KiB system-exclusive messages from a device: %ld "
                "arrived whole in %.2f s (%.0f KiB/s, %.1f messages/s); %d data blocks and %d "
                "overruns counted lost\n",
                messages, long(whole), s, double(whole) * 16.0 / s, double(whole) / s,
                c.client->DataLost(), c.client->EventsLost());
}

// The program's message boxes as the program shows them (modal), each closed as soon as it is
// on screen; when the last one showed.
class ShownDesktop final : public QObject, public platform::Desktop {
  public:
    // Registers itself as the program's desktop for its whole lifetime and unregisters on
    // destruction.
    ShownDesktop() { platform::setDesktop(this); }
    ~ShownDesktop() override { platform::setDesktop(nullptr); }
    void messageBox(const std::string& text) override {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("quorelcfg"),
                        QString::fromStdString(text), QMessageBox::Ok);
        // The filter is installed before exec, so it sees the box's Show event.
        box.installEventFilter(this);
        // last ends up holding the text of the most recent box; programFlood prints it as Info's
        // count of what was lost.
        last = text;
        box.exec();
    }
    std::optional<std::string> chooseOpenFile(const platform::FileChooserRequest&) override {
        return std::nullopt;
    }
    bool openWithDefaultApplication(const std::string&) override { return false; }
    bool eventFilter(QObject* o, QEvent* e) override {
        // Show restarts shown, marking when the box appeared.
        if (e->type() == QEvent::Show) {
            shown.start();
            // A zero-delay accept closes the box on the next turn of its modal loop. Returning
            // false lets the show go ahead.
            QTimer::singleShot(0, static_cast<QMessageBox*>(o), &QMessageBox::accept);
        }
        return false;
    }
    QElapsedTimer shown;
    std::string last;
};

using bench::statusBytes;

void runFor(int ms) {
    // t starts out invalid, so the first pass starts it, and then the loop pumps until ms have
    // passed.
    for (QElapsedTimer t; !t.isValid() || t.elapsed() < ms;) {
        if (!t.isValid()) t.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// A click on Info as the window system delivers it (queued behind what waits), to the moment
// its box shows; the median of a few, in ms.
double infoOpens(midiio& ports, ShownDesktop& desktop) {
    std::vector<double> ms;
    // Seven clicks are made; percentile 0.5 of 7 picks index floor(3.5) = 3, the middle one.
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        const QPointF at(5, 5);
        const QPointF global = ports.kinfo->mapToGlobal(at);
        t.start();
        // Invalidated so that the wait below ends only on this click's own Show.
        desktop.shown.invalidate();
        // The events are posted rather than sent, so they queue behind whatever is already
        // waiting, as a real click would.
        QCoreApplication::postEvent(ports.kinfo,
                                    new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                    Qt::LeftButton, Qt::LeftButton, {}));
        QCoreApplication::postEvent(ports.kinfo,
                                    new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                    Qt::LeftButton, Qt::NoButton, {}));
        while (!desktop.shown.isValid() && t.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // shown has run since the Show, so subtracting it from t leaves the time from click to
        // show. For example, 120 ms on t and 20 ms on shown give 100 ms.
        ms.push_back(double(t.nsecsElapsed() - desktop.shown.nsecsElapsed()) / 1e6);
        // The pause lets the closed box finish before the next click.
        runFor(100);
    }
    return percentile(ms, 0.5);
}

void programFlood(int seconds) {
    testsupport::SeqPeer first("quorel-flood"), second("quorel-flood-2");
    if (!first.ok() || !second.ok()) return;
    reset();
    e2e::ProgramRun program;
    ShownDesktop desktop;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    // Opens the input on the first peer's port; if that port is not listed, the flood is skipped.
    const int row = ports.midiin->findText(QStringLiteral("quorel-flood:port"));
    if (row < 0) return;
    ports.midiin->setCurrentIndex(row);
    ports.minopen->MouseDown(1, 1);
    runFor(500);
    // The idle figure is taken before any flood starts; it is the baseline for the 1.5× target.
    const double idle = infoOpens(ports, desktop);

    // Clock bytes from two peers, as fast as they can write them.
    testsupport::SeqFlood flood({{&first, 0}, {&second, ports.macinport()->Handle()}}, {0xF8});
    // Bytes held by both traffic logs. RSS minus this sum is the memory outside the logs.
    auto logBytes = [&] {
        return ports.inLog().overheadBytes() + ports.inLog().textBytes() +
               ports.outLog().overheadBytes() + ports.outLog().textBytes();
    };
    std::printf("program under a flood of clock bytes for %d s (MiB):\n", seconds);
    std::printf("  %5s %8s %10s %12s %10s\n", "s", "VmRSS", "log rows", "log bytes", "RSS - log");
    std::vector<double> flooded;
    double firstOutside = 0, lastOutside = 0, peakOutside = 0;
    QElapsedTimer clock;
    clock.start();
    // Samples are taken every 5 s from 0 up to seconds inclusive; 60 gives 13 samples.
    for (int at = 0; at <= seconds; at += 5) {
        while (clock.elapsed() < at * 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const double mib = 1024.0 * 1024.0;
        const double rss = double(statusBytes("VmRSS:")) / mib, log = double(logBytes()) / mib;
        std::printf("  %5d %8.1f %10d %12.1f %10.1f\n", at, rss, ports.inLog().count(), log,
                    rss - log);
        std::fflush(stdout);
        // The baseline is the first sample taken under the flood, at 5 s.
        if (at == 5) firstOutside = rss - log;
        if (at >= 5) peakOutside = std::max(peakOutside, rss - log);
        lastOutside = rss - log;
        // Info is timed at 10, 30 and 50 s. With seconds = 5 none of these fall in range, so the
        // line below measures it once.
        if (at > 0 && at % 20 == 10) flooded.push_back(infoOpens(ports, desktop));
    }
    if (flooded.empty()) flooded.push_back(infoOpens(ports, desktop));
    const double underFlood = percentile(flooded, 0.5);
    const int rows = ports.inLog().count();
    QElapsedTimer quitting;
    quitting.start();
    // Closing the window stands for quitting. setQuitOnLastWindowClosed(false) in main keeps the
    // application from exiting here.
    w.close();
    const double quitMs = double(quitting.nsecsElapsed()) / 1e6;
    // The flood is stopped only after the close, so the quit time is measured under the flood.
    flood.stop();
    std::printf("  memory outside the logs from 5 s on: %.1f -> %.1f MiB, peak %.1f "
                "(target: flat, growth under 16 MiB: %s)\n",
                firstOutside, lastOutside, peakOutside,
                peakOutside - firstOutside < 16 ? "met" : "MISSED");
    std::printf("  Info opens %.1f ms after a click idle, %.1f ms under the flood: %.2fx "
                "(target: within 1.5x: %s)\n",
                idle, underFlood, underFlood / idle, underFlood <= 1.5 * idle ? "met" : "MISSED");
    std::printf("  quitting under the flood returned in %.1f ms (target: within 1 s: %s)\n", quitMs,
                quitMs <= 1000 ? "met" : "MISSED");
    std::printf("  Info counted: %s (the input log held %d rows)\n", desktop.last.c_str(), rows);
}

} // namespace

int main(int argc, char** argv) {
    // Defaults to the offscreen platform unless the caller chose one.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Non-numbers and values under 5 become 5, so at least one sample is taken under the flood.
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    // The loopback run needs no sequencer, so it runs before the device check.
    const double loop = loopbackRoundTrip();
    if (!testsupport::hasSequencerDevice()) {
        std::printf("no sequencer here: run it inside the test machine (see the top of "
                    "bench/alsa.cpp)\n");
        return 0;
    }
    const double alsa = alsaRoundTrip();
    if (loop > 0 && alsa > 0) std::printf("ALSA median / loopback median: %.1f\n", alsa / loop);
    sysexFlood();
    programFlood(seconds);
    reset();
    return 0;
}
