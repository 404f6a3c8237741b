// Traffic log throughput: rows inserted at the top while the list is on screen, the memory a
// row costs beyond its text, the save to disk, and the same insertions into a plain
// QListWidget at row 0 for comparison. The event loop runs about 60 times a second while the
// rows go in, as it would between bursts of received messages on a real display, so whatever
// layout and painting the views do is counted.
#include <QApplication>
#include <QListWidget>
#include <QSaveFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <string>
#include <vector>

#include "midiports/trafficlog.h"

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

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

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

    const bool ok =
        big / b.insertSeconds >= 1e6 && b.overheadPerRow <= 64 && widget / s.insertSeconds >= 20;
    std::printf("targets (>= 1000000 rows/s, <= 64 bytes a row, >= 20 x QListWidget): %s\n",
                ok ? "met" : "NOT met");
    return 0;
}
