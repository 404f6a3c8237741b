/*
 * Checks that led8h lays its eight lamps out from its width and lights them for each byte passed
 * to display. It also checks that every byte is reported through the action handler, and that lamp
 * clicks and testout steps make new bytes. Row builds one control and records each reported byte,
 * so tests compare lit flags, title and that record.
 */
#include <QCoreApplication>
#include <QGroupBox>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include "controls/kelkey.h"
#include "controls/led8h.h"

namespace {

struct Row {
    // Geometry goes in before Event_Open, and the layout tests read the lamps as sized from it;
    // the heights used, 46 and 52, both end as 47.
    explicit Row(int width = 191, int height = 46) {
        r.setGeometry(3, 430, width, height);
        r.Event_Open();
        // The handler captures this, so a Row must stay where it was built: a copy would still
        // record into the original's list.
        r.action = [this](uint8_t v) { actions.push_back(v); };
    }
    void click(int lamp) {
        QMouseEvent e(QEvent::MouseButtonPress, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(r.bit[lamp], &e);
    }
    uint8_t shown() const {
        // Lamp k gives bit k, so 0xA5 reads back from lamps 0, 2, 5 and 7.
        uint8_t v = 0;
        for (int k = 0; k < 8; ++k)
            if (r.bit[k]->lit) v |= static_cast<uint8_t>(1u << k);
        return v;
    }
    led8h r;
    std::vector<uint8_t> actions;
};

} // namespace

TEST(Led8h, SizesFromItsWidth) {
    Row row(187, 46);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(row.r.bit[i]->geometry(), QRect(5 + 22 * i, 22, 20, 20)) << i;
        EXPECT_EQ(row.r.bit[i]->caption, std::to_string(i));
        // Each lamp keeps the text size it took from its design height.
        EXPECT_EQ(row.r.bit[i]->textsize, 12);
    }
    // The last lamp ends at 5 + 7 * 22 + 20 = 179, and the row comes out 183 by 47 both for 187 by
    // 46 here and for 191 by 52 below.
    EXPECT_EQ(row.r.size(), QSize(183, 47));
    EXPECT_EQ(row.r.gb->geometry(), QRect(0, 0, 183, 47));
    EXPECT_EQ(row.r.gb->title(), "Untitled");
    EXPECT_TRUE(row.actions.empty());
}

// 191 gives 20.5, which the program truncates to 20: the main window's rows shrink to 183
// and fit its compact width.
TEST(Led8h, HalfPixelLampSizeTruncates) {
    Row row(191, 52);
    EXPECT_EQ(row.r.bit[7]->geometry(), QRect(5 + 7 * 22, 22, 20, 20));
    EXPECT_EQ(row.r.size(), QSize(183, 47));
    EXPECT_EQ(row.r.gb->size(), QSize(183, 47));
}

TEST(Led8h, DisplayLightsTheBitsAndReports) {
    Row row;
    // 0xA5 is binary 10100101: bits 0, 2, 5 and 7 light, and the byte is reported once.
    row.r.display(0xA5);
    EXPECT_EQ(row.shown(), 0xA5);
    EXPECT_TRUE(row.r.bit[0]->lit);
    EXPECT_FALSE(row.r.bit[1]->lit);
    EXPECT_TRUE(row.r.bit[7]->lit);
    EXPECT_EQ(row.r.gb->title(), "A5"); // before any caption: the digits alone
    EXPECT_EQ(row.r.databyte, 0xA5);
    EXPECT_EQ(row.actions, std::vector<uint8_t>{0xA5});

    // The lamps' faces on the drawn pixels: light green lit, grey unlit.
    EXPECT_EQ(row.r.bit[0]->picture().pixel(2, 10), qRgb(0x80, 0xFF, 0x80));
    EXPECT_EQ(row.r.bit[1]->picture().pixel(2, 10), qRgb(0xD0, 0xD0, 0xD0));
}

TEST(Led8h, SameByteTwiceReportsTwiceAndRedrawsNothing) {
    Row row;
    row.r.display(0x12);
    std::vector<int> counts;
    for (kelkey* k : row.r.bit)
        counts.push_back(k->redrawCount());
    // The action fires again for an unchanged byte, while each lamp's redraw count stays put.
    row.r.display(0x12);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(row.r.bit[k]->redrawCount(), counts[k]) << k;
    EXPECT_EQ(row.actions, (std::vector<uint8_t>{0x12, 0x12}));
}

TEST(Led8h, CaptionEndsInHexWithoutLeadingZero) {
    Row row;
    row.r.display(0x33);
    // setcaption also puts the byte back to 0: the title gains 0, and both the lamps and the
    // action show 0.
    row.r.setcaption("GPIO Input");
    EXPECT_EQ(row.r.caption, "GPIO Input = $");
    EXPECT_EQ(row.r.gb->title(), "GPIO Input = $0");
    EXPECT_EQ(row.shown(), 0);
    EXPECT_EQ(row.actions.back(), 0);
    row.r.display(0x0F);
    EXPECT_EQ(row.r.gb->title(), "GPIO Input = $F");
}

TEST(Led8h, ClicksFlipBitsWhileEnabled) {
    Row row;
    row.r.display(0x01);
    row.click(3);
    EXPECT_EQ(row.r.databyte, 0x09);
    EXPECT_EQ(row.actions.back(), 0x09);
    row.click(0);
    EXPECT_EQ(row.r.databyte, 0x08);

    // With mousenab off, clicks neither flip a bit nor report, and bit_MouseDown returns false,
    // yet display still works.
    row.r.mousenab = false;
    row.actions.clear();
    row.click(5);
    EXPECT_EQ(row.shown(), 0x08);
    EXPECT_TRUE(row.actions.empty());
    row.r.display(0x40); // code still shows bytes
    EXPECT_EQ(row.shown(), 0x40);
    EXPECT_FALSE(row.r.bit_MouseDown(5, 0, 0));
}

TEST(Led8h, WithoutHandlerStillShows) {
    led8h r;
    r.setGeometry(4, 481, 191, 52);
    r.Event_Open();
    r.display(0x81);
    EXPECT_EQ(r.databyte, 0x81);
    EXPECT_TRUE(r.bit[7]->lit);
}

TEST(Led8h, TestoutWalksAOne) {
    struct Case {
        uint8_t start;
        std::vector<uint8_t> steps;
    };
    for (const Case& c : {Case{0x00, {1, 2, 4, 8, 16, 32, 64, 128, 0, 1}},
                          Case{0x05, {0x0A, 0x14, 0x28, 0x50, 0xA0, 0x40, 0x80, 0x00}}}) {
        Row row;
        row.r.display(c.start);
        row.actions.clear();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            // Each step shifts the byte left by one, dropping the top bit, and a step from 0 gives
            // 1. Done is true just when the result is 0: 0xA0 gives 0x40, then 0x80, then 0.
            const bool done = row.r.testout();
            EXPECT_EQ(row.r.databyte, c.steps[i]) << int(c.start) << " step " << i;
            EXPECT_EQ(row.shown(), c.steps[i]);
            EXPECT_EQ(done, c.steps[i] == 0) << int(c.start) << " step " << i;
        }
        EXPECT_EQ(row.actions, c.steps);
    }
}
