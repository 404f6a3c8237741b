// Traffic log throughput: rows inserted at the top while the list is on screen, the memory a
// row costs beyond its text, the save to disk, and the same insertions into a plain
// QListWidget at row 0 for comparison. Then a flood: a minute of control changes at a million
// a second (60 million rows, or the count given as the first argument) into a shown log at its
// cap, with the peak resident memory and the longest wait between two turns of the event loop. The
// event loop runs about 60 times a second while the rows go in, as it would between bursts of
// received messages on a real display, so whatever layout and painting the views do is counted.
//
// Then floods of large SysEx into the shown ports window, through its input port and the
// receive path: 2 KiB messages for 30 s (--sysex-seconds N; --five-minutes for 300 s) with the
// resident memory along the way, and 16 KiB messages for 10 s with the rate the window takes
// them at and its longest turn of the event loop.
//
// Last, "Save to midiio.txt" of logs holding 500 MB (--save-mb N; the logs' byte bounds are
// raised for it), with the longest wait between two turns of the event loop and the time a
// menu of the ports window takes to open, asked for every 200 ms while the save runs.
//
// Usage: bench_trafficlog [FLOOD_ROWS] [--only rows|flood|sysex|save] [--sysex-seconds N]
//        [--five-minutes] [--save-mb N]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSaveFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

#include "controls/kelkey.h"
#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/quitsignals.h"
#include "procstatus.h"
#include "protocol/config.h"
#include "protocol/kelsr.h"
#include "protocol/midisr.h"
#include "support/fakes.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Lets the event loop run when a display frame (1/60 s) has passed since it last ran.
class FramePump {
  public:
    void tick(std::size_t i) {
        if ((i & 255) != 255) return;
        const auto now = Clock::now();
        if (now - last_ >= std::chrono::microseconds(16667)) {
            QApplication::processEvents();
            last_ = Clock::now();
        }
    }

  private:
    Clock::time_point last_ = Clock::now();
};

// Both the small chunks and the blocks that malloc maps on their own.
std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Rows like the ones the program writes: a prefix and a message in hex.
std::vector<std::string> makeRows(int n) {
    std::vector<std::string> rows;
    rows.reserve(static_cast<std::size_t>(n));
    char buf[128];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "Output: Long Data F0 7E 7F 16 01 %02X 00 F7 ", i & 0x7F);
        rows.emplace_back(buf);
    }
    return rows;
}

struct LogRun {
    double insertSeconds = 0;
    double saveSeconds = 0;
    double overheadPerRow = 0;
    double modelOverheadPerRow = 0;
};

LogRun runLog(const std::vector<std::string>& rows, bool save) {
    LogRun run;
    std::size_t text = 0;
    for (const auto& r : rows)
        text += r.size();
    const std::size_t heapBefore = heapInUse();
    {
        midiports::TrafficLog log("Output Events");
        midiports::TrafficLogView view;
        view.setModel(&log);
        view.resize(572, 152);
        view.show();
        QApplication::processEvents();
        const std::size_t heapWithView = heapInUse();
        const auto start = Clock::now();
        FramePump pump;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            log.insertTop(rows[i]);
            pump.tick(i);
        }
        QApplication::processEvents();
        run.insertSeconds = seconds(start);
        const double n = static_cast<double>(rows.size());
        run.overheadPerRow =
            (static_cast<double>(heapInUse() - heapWithView) - static_cast<double>(text)) / n;
        run.modelOverheadPerRow = static_cast<double>(log.overheadBytes()) / n;
        if (save) {
            QTemporaryDir dir;
            const auto saveStart = Clock::now();
            QSaveFile file(dir.filePath("midiio.txt"));
            bool ok = file.open(QIODevice::WriteOnly) && log.writeRows(file) && file.commit();
            run.saveSeconds = seconds(saveStart);
            if (!ok) std::fprintf(stderr, "save failed\n");
        }
    }
    (void)heapBefore;
    return run;
}

double runListWidget(const std::vector<std::string>& rows) {
    QListWidget list;
    list.resize(572, 152);
    list.show();
    QApplication::processEvents();
    const auto start = Clock::now();
    FramePump pump;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        list.insertItem(0, QString::fromStdString(rows[i]));
        pump.tick(i);
    }
    QApplication::processEvents();
    return seconds(start);
}

using bench::statusBytes;

// Starts the peak count afresh (the earlier runs set their own peaks).
void resetPeak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

struct FloodRun {
    double seconds = 0;
    std::size_t peakRss = 0, rssBefore = 0, rssAfter = 0, storeBytes = 0;
    double longestGap = 0;         // seconds between two turns of the event loop
    double longestTurn = 0;        // seconds one turn took (layout, painting)
    long turns = 0, slowTurns = 0; // turns, and those that came over 50 ms after the last
    int rows = 0;
    uint64_t dropped = 0;
};

FloodRun runFlood(long long count) {
    FloodRun run;
    char buf[64];
    midiports::TrafficLog log("Input Events");
    midiports::TrafficLogView view;
    view.setModel(&log);
    view.resize(572, 152);
    view.show();
    QApplication::processEvents();
    malloc_trim(0);
    resetPeak();
    run.rssBefore = statusBytes("VmRSS:");
    const auto start = Clock::now();
    auto lastTurn = start;
    for (long long i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, "control change: B%X %02X %02X ", int(i & 15),
                      int((i >> 4) & 0x7F), int((i >> 11) & 0x7F));
        log.insertTop(buf);
        if ((i & 255) != 255) continue;
        const auto now = Clock::now();
        if (now - lastTurn < std::chrono::microseconds(16667)) continue;
        const double gap = std::chrono::duration<double>(now - lastTurn).count();
        run.longestGap = std::max(run.longestGap, gap);
        ++run.turns;
        run.slowTurns += gap > 0.05;
        QApplication::processEvents();
        lastTurn = Clock::now();
        run.longestTurn =
            std::max(run.longestTurn, std::chrono::duration<double>(lastTurn - now).count());
    }
    QApplication::processEvents();
    run.seconds = seconds(start);
    run.peakRss = statusBytes("VmHWM:");
    run.storeBytes = log.overheadBytes() + log.textBytes();
    run.rows = log.count();
    run.dropped = log.droppedRows();
    log.clear();
    run.rssAfter = statusBytes("VmRSS:");
    return run;
}

// The ports window as the program shows it, over a loopback MIDI service with one source, the
// input open; fake desktop and main window.
class PortsRig {
  public:
    PortsRig() {
        midisr::reset();
        config::reset();
        midisr::init();
        platform::setQuitHandler([](int) {});
        quorel::WindowHooks h;
        midiio::fillHooks(h);
        h.main = [this]() -> quorel::MainWindowApi& { return mainwin_; };
        h.mainIsOpen = [] { return true; };
        h.mainClose = [] {};
        quorel::setWindowHooks(std::move(h));
        source = lb_->addSource("Flood", "Peer");
        midiio& w = window();
        w.minopen->MouseDown(1, 1);
        QApplication::processEvents();
    }
    ~PortsRig() {
        if (midiio::isOpen()) midiio::instance().closeWindow();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        quorel::setWindowHooks({});
        platform::setQuitHandler({});
    }
    midiio& window() { return midiio::instance(); }

    std::shared_ptr<midikit::loopback::VirtualSource> source;

  private:
    testsupport::FakeDesktop desktop_;
    testsupport::TempProgramFolder folder_;
    testsupport::FakeMainWindow mainwin_;
    midikit::loopback::CoreLoopbackGuard lb_;
};

struct SysexRun {
    double seconds = 0;
    long long messages = 0;
    double longestTurn = 0; // seconds one turn of the event loop took (delivery, layout, paint)
    long turns = 0, slowTurns = 0; // and those over 100 ms
    std::size_t rssBefore = 0, rssFull = 0, rssEnd = 0, peakRss = 0;
    double fullAt = 0; // seconds until the log first dropped a row
    uint64_t dropped = 0;
    int rows = 0;
    std::size_t held = 0;
};

// Sends SysEx messages of `size` bytes from the peer for `duration` seconds, a few at a time,
// letting the event loop deliver, lay out and paint between them; prints the resident memory
// `samples` times along the way.
SysexRun runSysexFlood(std::size_t size, double duration, int samples) {
    SysexRun run;
    PortsRig rig;
    midiports::TrafficLog& log = rig.window().inLog();
    std::vector<uint8_t> msg(size, 0x2A);
    msg[0] = 0xF0;
    msg[1] = 0x7E;
    msg[2] = 0x7F;
    msg.back() = 0xF7;
    malloc_trim(0);
    resetPeak();
    run.rssBefore = statusBytes("VmRSS:");
    const auto start = Clock::now();
    int printed = 0;
    for (;;) {
        const double t = seconds(start);
        if (t >= duration) break;
        if (samples > 0 && t >= duration * printed / samples) {
            std::printf("  %5.0f s: resident %.1f MiB, %d rows held (%.1f MiB), %llu dropped\n", t,
                        static_cast<double>(statusBytes("VmRSS:")) / (1 << 20), log.count(),
                        static_cast<double>(log.heldBytes()) / (1 << 20),
                        static_cast<unsigned long long>(log.droppedRows()));
            std::fflush(stdout);
            ++printed;
        }
        // What a busy link hands the program between two turns of its event loop.
        for (int i = 0; i < 8; ++i) {
            msg[3] = static_cast<uint8_t>(run.messages & 0x7F);
            rig.source->send(msg);
            ++run.messages;
        }
        const auto turn = Clock::now();
        QApplication::processEvents();
        const double took = seconds(turn);
        run.longestTurn = std::max(run.longestTurn, took);
        ++run.turns;
        run.slowTurns += took > 0.1;
        if (run.fullAt == 0 && log.droppedRows() > 0) {
            run.fullAt = seconds(start);
            run.rssFull = statusBytes("VmRSS:");
        }
    }
    run.seconds = seconds(start);
    run.rssEnd = statusBytes("VmRSS:");
    run.peakRss = statusBytes("VmHWM:");
    run.dropped = log.droppedRows();
    run.rows = log.count();
    run.held = log.heldBytes();
    return run;
}

struct SaveRun {
    uint64_t logBytes = 0, fileBytes = 0;
    double pressSeconds = 0; // the key's handler: the snapshot and the thread's start
    double saveSeconds = 0;
    double longestGap = 0; // between two turns of the event loop while saving
    int menus = 0;
    double slowestMenu = 0; // from asking for a menu to its first paint
    std::size_t rssBefore = 0, peakRss = 0;
    bool ok = false;
};

// Paints of a widget, as the times they came at.
class PaintWatch final : public QObject {
  public:
    explicit PaintWatch(QElapsedTimer& clock) : clock_(clock) {}
    qint64 lastPaint = -1;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) lastPaint = clock_.nsecsElapsed();
        return false;
    }

  private:
    QElapsedTimer& clock_;
};

SaveRun runSave(std::size_t megabytes) {
    SaveRun run;
    PortsRig rig;
    midiio& w = rig.window();
    midiports::TrafficLog& in = w.inLog();
    midiports::TrafficLog& out = w.outLog();
    in.setByteCap(SIZE_MAX);
    out.setByteCap(SIZE_MAX);
    // Rows as 2 KiB SysEx dumps make them, most of them in the input log.
    platform::MemoryBlock block(2048);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 37);
    const std::string row = "parsesysx: " + kelsr::mb2hex(block, 2048);
    const uint64_t want = static_cast<uint64_t>(megabytes) << 20;
    while (in.textBytes() + out.textBytes() < want) {
        in.insertTop(row);
        if (in.count() % 8 == 0) out.insertTop("Output: Long Data " + row.substr(11, 120));
    }
    run.logBytes = in.textBytes() + out.textBytes();
    QApplication::processEvents();
    malloc_trim(0);
    resetPeak();
    run.rssBefore = statusBytes("VmRSS:");

    QMenu* menu = w.menuBar()->actions().front()->menu();
    QElapsedTimer clock;
    clock.start();
    PaintWatch paints(clock);
    menu->installEventFilter(&paints);
    QEventLoop loop;
    qint64 lastTurn = clock.nsecsElapsed(), menuAsked = -1;
    QTimer turns;
    turns.setInterval(5);
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        run.longestGap = std::max(run.longestGap, static_cast<double>(now - lastTurn) / 1e9);
        lastTurn = now;
        if (menuAsked >= 0 && paints.lastPaint >= menuAsked) {
            run.slowestMenu =
                std::max(run.slowestMenu, static_cast<double>(paints.lastPaint - menuAsked) / 1e9);
            ++run.menus;
            menu->hide();
            menuAsked = -1;
        }
        if (!w.saving()) loop.quit();
    });
    // A user opening a menu every 200 ms; the time counts from when it was due.
    QTimer menus;
    menus.setInterval(200);
    qint64 due = 200'000'000;
    QObject::connect(&menus, &QTimer::timeout, [&] {
        if (menuAsked >= 0) return;
        // A timer may come a little early; the time never counts from the future.
        menuAsked = std::min(due, clock.nsecsElapsed());
        due += 200'000'000;
        menu->popup(w.mapToGlobal(QPoint(10, 10)));
    });

    const qint64 pressed = clock.nsecsElapsed();
    w.PushButton1->click();
    run.pressSeconds = static_cast<double>(clock.nsecsElapsed() - pressed) / 1e9;
    // The press itself is the first wait of the event loop.
    lastTurn = pressed;
    due = pressed + 200'000'000;
    turns.start();
    menus.start();
    loop.exec();
    run.saveSeconds = static_cast<double>(clock.nsecsElapsed() - pressed) / 1e9;
    run.peakRss = statusBytes("VmHWM:");
    menu->hide();
    menu->removeEventFilter(&paints);
    QFile file(QString::fromStdString(platform::programFile("midiio.txt")));
    run.fileBytes = static_cast<uint64_t>(file.size());
    run.ok = w.PushButton1->isEnabled() && run.fileBytes >= run.logBytes;
    file.remove();
    return run;
}
} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    long long flood = 60000000LL;
    double sysexSeconds = 30;
    std::size_t saveMegabytes = 500;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--sysex-seconds" && i + 1 < argc)
            sysexSeconds = std::atof(argv[++i]);
        else if (a == "--five-minutes")
            sysexSeconds = 300;
        else if (a == "--save-mb" && i + 1 < argc)
            saveMegabytes = static_cast<std::size_t>(std::atoll(argv[++i]));
        else if (!a.empty() && a[0] != '-')
            flood = std::atoll(a.c_str());
        else {
            std::fprintf(
                stderr,
                "usage: %s [FLOOD_ROWS] [--only rows|flood|sysex|save] [--sysex-seconds N] "
                "[--five-minutes] [--save-mb N]\n",
                argv[0]);
            return 2;
        }
    }
    const auto section = [&only](const char* name) { return only.empty() || only == name; };
    const double mib = 1024.0 * 1024.0;

    if (section("rows")) {
        const int big = 1000000, small = 100000;
        const auto bigRows = makeRows(big);
        const auto smallRows = makeRows(small);

        const LogRun b = runLog(bigRows, true);
        std::printf("traffic log, %d rows at the top: %.0f rows/s; save %.0f rows/s\n", big,
                    big / b.insertSeconds, big / b.saveSeconds);
        std::printf("  bytes a row beyond its text: %.1f measured on the heap, %.1f by the model\n",
                    b.overheadPerRow, b.modelOverheadPerRow);

        const LogRun s = runLog(smallRows, false);
        const double widget = runListWidget(smallRows);
        std::printf("%d rows at the top: traffic log %.0f rows/s, QListWidget %.0f rows/s, "
                    "ratio %.1f\n",
                    small, small / s.insertSeconds, small / widget, widget / s.insertSeconds);

        const bool ok = big / b.insertSeconds >= 1e6 && b.overheadPerRow <= 64 &&
                        widget / s.insertSeconds >= 20;
        std::printf("targets (>= 1000000 rows/s, <= 64 bytes a row, >= 20 x QListWidget): %s\n",
                    ok ? "met" : "NOT met");
    }

    if (section("flood")) {
        const FloodRun f = runFlood(flood);
        std::printf("flood of %lld control changes into a shown log: %.0f rows/s; %d rows kept, "
                    "%llu dropped\n",
                    flood, static_cast<double>(flood) / f.seconds, f.rows,
                    static_cast<unsigned long long>(f.dropped));
        std::printf("  resident memory: %.1f MiB before, peak %.1f MiB (+%.1f), %.1f MiB after "
                    "Clear; the log's store %.1f MiB\n",
                    static_cast<double>(f.rssBefore) / mib, static_cast<double>(f.peakRss) / mib,
                    static_cast<double>(f.peakRss - f.rssBefore) / mib,
                    static_cast<double>(f.rssAfter) / mib, static_cast<double>(f.storeBytes) / mib);
        std::printf("  event loop: %ld turns, %ld of them over 50 ms after the last; longest wait "
                    "between turns %.1f ms, longest turn %.1f ms\n",
                    f.turns, f.slowTurns, f.longestGap * 1e3, f.longestTurn * 1e3);
        const bool floodOk = f.rows <= static_cast<int>(midiports::TrafficLog::defaultRowCap) &&
                             f.peakRss - f.rssBefore <= (128u << 20) && f.longestGap <= 0.1 &&
                             f.longestTurn <= 0.1;
        std::printf("targets (at most the cap kept, <= 128 MiB more at the peak, the loop turning "
                    "within 100 ms): %s\n",
                    floodOk ? "met" : "NOT met");
    }

    if (section("sysex")) {
        std::printf("flood of 2 KiB SysEx into the shown ports window for %.0f s:\n", sysexSeconds);
        const SysexRun a = runSysexFlood(2048, sysexSeconds, 10);
        std::printf("  %lld messages, %.0f a second; %d rows held (%.1f MiB), %llu dropped; ",
                    a.messages, static_cast<double>(a.messages) / a.seconds, a.rows,
                    static_cast<double>(a.held) / mib, static_cast<unsigned long long>(a.dropped));
        if (a.rssFull)
            std::printf("the log was full after %.1f s\n", a.fullAt);
        else
            std::printf("the log never filled\n");
        const double growth =
            a.rssFull ? (static_cast<double>(a.rssEnd) - static_cast<double>(a.rssFull)) / mib : 0;
        std::printf("  resident memory: %.1f MiB before, %.1f MiB when the log was full, %.1f MiB "
                    "at the end (%+.1f since full), peak %.1f MiB\n",
                    static_cast<double>(a.rssBefore) / mib, static_cast<double>(a.rssFull) / mib,
                    static_cast<double>(a.rssEnd) / mib, growth,
                    static_cast<double>(a.peakRss) / mib);
        std::printf("  event loop: %ld turns, %ld of them over 100 ms; longest turn %.1f ms\n",
                    a.turns, a.slowTurns, a.longestTurn * 1e3);
        const double bound = static_cast<double>(midiports::TrafficLog::defaultByteCap) / mib;
        // On a shared machine a turn now and then loses the processor; one in a thousand may.
        const bool sysexOk = a.rssFull != 0 && growth <= 16 &&
                             static_cast<double>(a.peakRss - a.rssBefore) / mib <= bound + 64 &&
                             a.slowTurns * 1000 <= a.turns;
        std::printf("targets (the log fills, then resident memory grows <= 16 MiB; peak <= the "
                    "bound %.0f MiB + 64 MiB; at most 1 turn in 1000 over 100 ms): %s\n",
                    bound, sysexOk ? "met" : "NOT met");

        const double bigSeconds = std::min(sysexSeconds, 10.0);
        const SysexRun b = runSysexFlood(16384, bigSeconds, 0);
        const double rate = static_cast<double>(b.messages) / b.seconds;
        std::printf("flood of 16 KiB SysEx into the shown ports window for %.0f s: %.0f messages a "
                    "second; %ld turns, %ld over 100 ms, the longest %.1f ms; %d rows held (%.1f "
                    "MiB), %llu dropped\n",
                    bigSeconds, rate, b.turns, b.slowTurns, b.longestTurn * 1e3, b.rows,
                    static_cast<double>(b.held) / mib, static_cast<unsigned long long>(b.dropped));
        // A 16 KiB message takes over 5 s on a MIDI cable; a thousand a second is more than a
        // USB full-speed link carries.
        const bool bigOk = rate >= 1000 && b.slowTurns * 1000 <= b.turns;
        std::printf("targets (>= 1000 messages a second, at most 1 turn in 1000 over 100 ms): %s\n",
                    bigOk ? "met" : "NOT met");
    }
    if (section("save")) {
        const SaveRun r = runSave(saveMegabytes);
        std::printf("save of %.0f MB of logs to midiio.txt: %s, %.0f MB in %.1f s; the key's "
                    "handler took %.1f ms\n",
                    static_cast<double>(r.logBytes) / 1e6, r.ok ? "saved" : "NOT saved",
                    static_cast<double>(r.fileBytes) / 1e6, r.saveSeconds, r.pressSeconds * 1e3);
        std::printf("  while saving: longest wait between turns of the event loop %.1f ms; %d "
                    "menus opened, the slowest in %.1f ms; resident memory %.1f MiB before, peak "
                    "%.1f MiB\n",
                    r.longestGap * 1e3, r.menus, r.slowestMenu * 1e3,
                    static_cast<double>(r.rssBefore) / mib, static_cast<double>(r.peakRss) / mib);
        const bool saveOk = r.ok && r.longestGap <= 0.1 && r.slowestMenu <= 0.1 &&
                            (r.menus > 0 || r.saveSeconds < 0.4);
        std::printf("targets (saved whole; the loop turning and a menu opening within 100 ms): "
                    "%s\n",
                    saveOk ? "met" : "NOT met");
    }
    return 0;
}
