#include "midiports/trafficlog.h"

#include <QBuffer>
#include <QScrollBar>
#include <gtest/gtest.h>
#include <string>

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
