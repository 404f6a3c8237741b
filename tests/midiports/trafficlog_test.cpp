#include "midiports/trafficlog.h"

#include <QBuffer>
#include <QImage>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using midiports::TrafficLog;
using midiports::TrafficLogView;

namespace {

std::vector<std::string> rowsOf(const TrafficLog& log) {
    std::vector<std::string> out;
    for (int r = 0; r < log.count(); ++r)
        out.emplace_back(log.rowText(r));
    return out;
}

} // namespace

TEST(TrafficLog, TopRowsAboveEarlierRowsAndAppendedRowsBelow) {
    TrafficLog log("Input Events");
    log.insertTop("first");
    log.append("bottom 1");
    log.insertTop("second");
    log.append("bottom 2");
    log.insertTop("");
    EXPECT_EQ(rowsOf(log),
              (std::vector<std::string>{"", "second", "first", "bottom 1", "bottom 2"}));
    EXPECT_EQ(log.data(log.index(1), Qt::DisplayRole).toString(), "second");
    EXPECT_EQ(log.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Input Events");
    EXPECT_FALSE(log.data(log.index(9), Qt::DisplayRole).isValid());
}

TEST(TrafficLog, RowsOfEveryLengthSurviveAcrossBlocks) {
    // Lengths around the prefix and block boundaries, and a row larger than a block.
    TrafficLog log("x");
    std::vector<std::string> expected;
    for (std::size_t len : {0u, 1u, 127u, 128u, 16383u, 16384u, 40000u, 300000u, 5u}) {
        std::string s(len, static_cast<char>('a' + len % 26));
        log.append(s);
        expected.push_back(s);
    }
    for (int i = 0; i < 20000; ++i) {
        expected.push_back("row " + std::to_string(i));
        log.append(expected.back());
    }
    ASSERT_EQ(log.count(), static_cast<int>(expected.size()));
    for (int r = 0; r < log.count(); ++r)
        ASSERT_EQ(log.rowText(r), expected[static_cast<std::size_t>(r)]) << r;
}

TEST(TrafficLog, ClearEmptiesAndResetsTheModel) {
    TrafficLog log("x");
    log.insertTop("a");
    log.append("b");
    int resets = 0;
    QObject::connect(&log, &QAbstractItemModel::modelReset, [&] { ++resets; });
    log.clear();
    EXPECT_EQ(log.count(), 0);
    EXPECT_EQ(resets, 1);
    log.insertTop("c");
    EXPECT_EQ(rowsOf(log), std::vector<std::string>{"c"});
}

TEST(TrafficLog, BeyondItsCapTheOldestRowsGoAndTheHeadingSaysHowMany) {
    // Rows go in at both ends; whatever the mix, the oldest rows are the ones dropped.
    TrafficLog log("Input Events");
    log.setRowCap(4);
    int removed = 0;
    QObject::connect(&log, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    log.insertTop("t1");
    log.append("b1");
    log.insertTop("t2");
    log.insertTop("t3");
    EXPECT_EQ(log.droppedRows(), 0u);
    EXPECT_EQ(log.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Input Events");
    log.append("b2"); // t1 goes
    EXPECT_EQ(rowsOf(log), (std::vector<std::string>{"t3", "t2", "b1", "b2"}));
    log.insertTop("t4"); // b1 goes
    EXPECT_EQ(rowsOf(log), (std::vector<std::string>{"t4", "t3", "t2", "b2"}));
    log.insertTop("t5"); // t2 goes
    log.insertTop("t6"); // t3 goes
    log.insertTop("t7"); // b2 goes
    EXPECT_EQ(rowsOf(log), (std::vector<std::string>{"t7", "t6", "t5", "t4"}));
    EXPECT_EQ(log.droppedRows(), 5u);
    EXPECT_EQ(removed, 5);
    EXPECT_EQ(log.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
              "Input Events (5 older rows dropped)");

    // A smaller cap drops at once; Clear forgets the count.
    log.setRowCap(1);
    EXPECT_EQ(rowsOf(log), std::vector<std::string>{"t7"});
    EXPECT_EQ(log.droppedNote(), "8 older rows dropped");
    log.clear();
    EXPECT_EQ(log.droppedRows(), 0u);
    EXPECT_EQ(log.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Input Events");
}

TEST(TrafficLog, BeyondItsByteBoundTheOldestRowsGoAndAreCounted) {
    // Four rows of 1000 characters fill the bound. Whatever the mix of ends, the oldest rows
    // go; a longer row takes the place of as many as it needs, and the newest row stays even
    // when it alone is over the bound.
    TrafficLog log("Input Events");
    const std::size_t slot = 1000 + TrafficLog::rowBookkeepingBytes;
    log.setByteCap(4 * slot);
    int removed = 0;
    QObject::connect(&log, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    const auto row = [](const char* name, std::size_t len = 1000) {
        std::string s(name);
        s.resize(len, '.');
        return s;
    };
    const auto names = [&log] {
        std::vector<std::string> out;
        for (const auto& r : rowsOf(log))
            out.push_back(r.substr(0, r.find('.')));
        return out;
    };
    log.insertTop(row("t1"));
    log.append(row("b1"));
    log.insertTop(row("t2"));
    log.insertTop(row("t3"));
    EXPECT_EQ(log.droppedRows(), 0u);
    EXPECT_EQ(log.heldBytes(), 4 * slot);
    log.append(row("b2")); // t1 goes
    EXPECT_EQ(names(), (std::vector<std::string>{"t3", "t2", "b1", "b2"}));
    log.insertTop(row("t4")); // b1 goes
    EXPECT_EQ(names(), (std::vector<std::string>{"t4", "t3", "t2", "b2"}));
    log.insertTop(row("t5", 2500)); // t2, t3 and b2 go
    EXPECT_EQ(names(), (std::vector<std::string>{"t5", "t4"}));
    EXPECT_EQ(log.droppedRows(), 5u);
    EXPECT_LE(log.heldBytes(), 4 * slot);

    log.append(row("b3", 5000)); // over the bound alone: everything older goes
    EXPECT_EQ(names(), std::vector<std::string>{"b3"});
    log.insertTop(row("t6")); // and it goes for the next row
    EXPECT_EQ(names(), std::vector<std::string>{"t6"});
    EXPECT_EQ(log.droppedRows(), 8u);
    EXPECT_EQ(removed, 8);
    EXPECT_EQ(log.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
              "Input Events (8 older rows dropped)");

    // A smaller bound drops at once.
    log.insertTop(row("t7"));
    log.setByteCap(slot);
    EXPECT_EQ(names(), std::vector<std::string>{"t7"});
    EXPECT_EQ(log.droppedNote(), "9 older rows dropped");
}

TEST(TrafficLog, AFloodBeyondTheCapKeepsTheNewestRowsInBoundedMemory) {
    // Rows of every size, long ones in blocks of their own, through many turns of the store.
    TrafficLog log("x");
    const std::size_t cap = 3000;
    log.setRowCap(cap);
    auto row = [](int i) {
        return std::to_string(i) + std::string(i % 997 == 0 ? 50000 : i % 61, '.');
    };
    std::size_t peak = 0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        i % 50 == 7 ? log.append(row(i)) : log.insertTop(row(i));
        peak = std::max(peak, log.overheadBytes() + log.textBytes());
    }
    ASSERT_EQ(log.count(), static_cast<int>(cap));
    EXPECT_EQ(log.droppedRows(), static_cast<uint64_t>(n) - cap);
    // The newest rows are kept, in the order they would show had nothing been dropped.
    std::vector<std::string> top, bottom;
    for (int i = n - static_cast<int>(cap); i < n; ++i)
        (i % 50 == 7 ? bottom : top).push_back(row(i));
    std::vector<std::string> expected(top.rbegin(), top.rend());
    expected.insert(expected.end(), bottom.begin(), bottom.end());
    EXPECT_EQ(rowsOf(log), expected);
    // What a few thousand rows need, not what two hundred thousand would.
    EXPECT_LT(peak, 8u << 20);
}

TEST(TrafficLog, ClearGivesTheMemoryBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    auto residentBytes = [] {
        long pages = 0, resident = 0;
        std::FILE* f = std::fopen("/proc/self/statm", "r");
        if (f) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    };
    TrafficLog log("x");
    // The first round teaches the allocator that large blocks come and go, after which it keeps
    // them in its heap; the second round is the one that must be given back.
    const std::size_t before = residentBytes();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 1000000; ++i)
            log.insertTop("control change: B0 07 7F ");
        const std::size_t full = residentBytes();
        log.clear();
        const std::size_t cleared = residentBytes();
        if (round == 0) continue;
        ASSERT_GT(full, before + (30u << 20));
        EXPECT_LT(cleared, before + (4u << 20)) << before << ", " << full << ", " << cleared;
    }
}

TEST(TrafficLog, WriteRowsTopToBottomOneLineEach) {
    TrafficLog log("x");
    log.append("last");
    log.insertTop("Output: Long Data F0 7E 7F 07 00 F7 ");
    log.insertTop("newest");
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(log.writeRows(buffer));
    EXPECT_EQ(buffer.data().toStdString(), "newest\nOutput: Long Data F0 7E 7F 07 00 F7 \nlast\n");
}

TEST(TrafficLog, WriteRowsReportsARefusingDevice) {
    TrafficLog log("x");
    log.append("a");
    QBuffer closed; // never opened: every write fails
    EXPECT_FALSE(log.writeRows(closed));
}

TEST(TrafficLogView, PaintsOnlyTheRowsInViewAndKeepsItsScrollRange) {
    TrafficLog log("Output Events");
    TrafficLogView view;
    view.setModel(&log);
    view.resize(300, 152);
    view.show();
    for (int i = 0; i < 1000; ++i)
        log.insertTop("row " + std::to_string(i));
    view.doItemsLayout();
    const int shown = view.viewport()->height() / view.rowHeight();
    ASSERT_GT(shown, 0);
    EXPECT_EQ(view.verticalScrollBar()->maximum(), 1000 - shown);
    // Row 0 is the newest row and sits right under the heading.
    const QModelIndex top = view.indexAt(QPoint(5, 1));
    ASSERT_TRUE(top.isValid());
    EXPECT_EQ(top.row(), 0);
    EXPECT_EQ(top.data().toString(), "row 999");
    EXPECT_EQ(view.visualRect(log.index(1)).top(), view.rowHeight());
    view.scrollTo(log.index(500));
    EXPECT_EQ(view.indexAt(QPoint(5, 1)).row(), 500 - shown + 1);
    EXPECT_FALSE(view.indexAt(QPoint(5, view.rowHeight() * 100000)).isValid());
    log.clear();
    view.doItemsLayout();
    EXPECT_EQ(view.verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(view.indexAt(QPoint(5, 1)).isValid());
}

TEST(TrafficLogView, LongRowsLookAsTheyWouldDrawnWhole) {
    // The view hands the style only the part of a long row that can show; what shows must not
    // change. Rows: a 16 KiB SysEx dump, a long row of narrow characters, one with text that
    // is not ASCII, and a short one.
    std::string sysex = "parsesysx: ";
    for (int i = 0; i < 16384; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X ", (i * 37) & 0xFF);
        sysex += byte;
    }
    TrafficLog log("Input Events");
    log.insertTop(sysex);
    log.insertTop(std::string(20000, 'i') + "W");
    log.insertTop("Output: Long Data \xc3\xa9\xc3\xa9 " + std::string(5000, '.') + "M");
    log.insertTop("inport.connectSource 0");
    for (int width : {120, 572, 1800}) {
        TrafficLogView view;
        view.setModel(&log);
        view.resize(width, 152);
        view.show();
        view.doItemsLayout();
        const QImage shown = view.viewport()->grab().toImage();
        QAbstractItemDelegate* own = view.itemDelegate();
        QStyledItemDelegate whole;
        view.setItemDelegate(&whole);
        const QImage drawnWhole = view.viewport()->grab().toImage();
        view.setItemDelegate(own);
        EXPECT_TRUE(shown == drawnWhole) << "at width " << width;
    }
}
