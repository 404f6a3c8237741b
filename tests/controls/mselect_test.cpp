/*
 * Checks that an mselect, when its list changes, writes an entry built from Type, offset and the
 * chosen row, then raises action1; it also checks the layout from setwidth. Selector fills the
 * list while midisr's update flag is set. It counts action1 calls and how many messages the fake
 * ports had sent by each.
 */
#include <QComboBox>
#include <QGroupBox>
#include <gtest/gtest.h>

#include "controls/mselect.h"
#include "protocol/midisr.h"
#include "support/fakes.h"

using testsupport::Bytes;
using testsupport::hex;

namespace {

struct Selector {
    Selector() {
        // Adding the first item to an empty combo box makes it current, which would otherwise send
        // an entry; the flag keeps construction silent.
        midisr::state().update = true; // as while a window fills its selectors
        s.Cb1->addItem("off");
        s.Cb1->addItem("on");
        s.Cb1->addItem("auto");
        midisr::state().update = false;
        s.action1 = [this] {
            ++actions;
            sentAtAction.push_back(w.ports.sent.size());
        };
    }
    // Declared before s, so the fake ports exist first and outlive the selector.
    testsupport::FakeWindows w;
    mselect s;
    int actions = 0;
    std::vector<size_t> sentAtAction;
};

} // namespace

TEST(Mselect, WritesTheEntryThenRaisesAction1) {
    Selector f;
    f.s.Type = 6;
    f.s.offset = 3;
    f.s.Cb1->setCurrentIndex(2);
    ASSERT_EQ(f.w.ports.sent.size(), 2u);
    // Type lands in the fourth byte, offset in the sixth and the row index in the seventh; the
    // second message follows the write.
    EXPECT_EQ(f.w.ports.sent[0], hex("F0 7E 7F 06 02 03 02 00 F7"));
    EXPECT_EQ(f.w.ports.sent[1], hex("F0 7E 7F 07 00 F7"));
    ASSERT_EQ(f.actions, 1);
    EXPECT_EQ(f.sentAtAction[0], 2u); // the write went out before the event
}

TEST(Mselect, UnaddressedSelectorWritesBlock5Offset0) {
    Selector f;
    f.s.Cb1->setCurrentIndex(1);
    ASSERT_FALSE(f.w.ports.sent.empty());
    EXPECT_EQ(f.w.ports.sent[0], hex("F0 7E 7F 05 02 00 01 00 F7"));
}

TEST(Mselect, WhileUpdatingNothingIsSentButAction1IsRaised) {
    Selector f;
    midisr::state().update = true;
    f.s.Cb1->setCurrentIndex(1);
    EXPECT_TRUE(f.w.ports.sent.empty());
    EXPECT_EQ(f.actions, 1);
}

TEST(Mselect, NoChosenRowSendsNothingButRaisesAction1) {
    Selector f;
    f.s.Cb1->setCurrentIndex(-1);
    EXPECT_TRUE(f.w.ports.sent.empty());
    EXPECT_EQ(f.actions, 1);
}

TEST(Mselect, WithoutHandlerOnlyWrites) {
    Selector f;
    f.s.action1 = nullptr;
    f.s.Cb1->setCurrentIndex(1);
    EXPECT_EQ(f.w.ports.sent.size(), 2u);
}

TEST(Mselect, DesignLayout) {
    mselect s;
    EXPECT_EQ(s.Type, 5);
    EXPECT_EQ(s.offset, 0);
    EXPECT_EQ(s.GB1->title(), "Untitled");
    EXPECT_EQ(s.size(), QSize(100, 40));
    EXPECT_EQ(s.GB1->geometry(), QRect(0, 0, 100, 40));
    EXPECT_EQ(s.Cb1->geometry(), QRect(2, 15, 92, 16));
    EXPECT_EQ(s.Cb1->count(), 0);
}

TEST(Mselect, SetwidthLaysOutForTheWidth) {
    mselect s;
    s.resize(70, 70);
    // setwidth fixes the height at 40 despite the earlier resize. It gives the list a 4-pixel left
    // edge and the width minus 8, so 160 gives 152.
    s.setwidth(100);
    EXPECT_EQ(s.size(), QSize(100, 40));
    EXPECT_EQ(s.GB1->geometry(), QRect(0, 0, 100, 40));
    EXPECT_EQ(s.Cb1->geometry(), QRect(4, 15, 92, 16));
    s.setwidth(160);
    EXPECT_EQ(s.size(), QSize(160, 40));
    EXPECT_EQ(s.Cb1->geometry(), QRect(4, 15, 152, 16));
}

TEST(Mselect, SetenabledTouchesTheListOnly) {
    mselect s;
    s.setenabled(false);
    EXPECT_FALSE(s.Cb1->isEnabled());
    EXPECT_TRUE(s.GB1->isEnabled());
    s.setenabled(true);
    EXPECT_TRUE(s.Cb1->isEnabled());
}
