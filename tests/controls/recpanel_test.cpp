/*
 * Checks how recpanel lays out its top row of three edit keys, seven record-select keys and 24
 * track keys for a given size and choice of rows. It also checks what clicking each kind of key
 * does to reccmd and to the tarmf, newcmd, editonf and editofff flags. Panel sets showarec and
 * showonoff before Event_Open, since the layout depends on them. It counts lit lamps over the
 * track and record-select keys only.
 */
#include <QCoreApplication>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include "controls/kelkey.h"
#include "controls/recpanel.h"
#include "support/fakes.h"

using testsupport::toHex;

namespace {

struct Panel {
    explicit Panel(int w = 220, int h = 116, bool arec = true, bool onoff = true) {
        p.setGeometry(4, 26, w, h);
        p.showarec = arec;
        p.showonoff = onoff;
        p.Event_Open();
    }
    void click(kelkey* k) {
        QMouseEvent e(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(k, &e);
    }
    std::string bitmap() const { return toHex(p.reccmd); }
    // Arm All, Edit Off and Edit On are left out, so a full arm counts 24 + 7 = 31.
    int litcount() const {
        int n = 0;
        for (kelkey* k : p.kelk)
            n += k->lit;
        for (kelkey* k : p.areck)
            n += k->lit;
        return n;
    }
    recpanel p;
};

} // namespace

TEST(RecPanel, LayoutOfTheTrackArmWindowsPanel) {
    Panel t; // 220 x 116, both optional rows: rowh 20, keyw 24
    // Top-row keys are two keys and a gap wide, 2 * 24 + 4 = 52, and start every three key
    // pitches: 0, 84, 168.
    EXPECT_EQ(t.p.ArmAll->geometry(), QRect(0, 0, 52, 20));
    EXPECT_EQ(t.p.Editoff->geometry(), QRect(84, 0, 52, 20));
    EXPECT_EQ(t.p.editon->geometry(), QRect(168, 0, 52, 20));
    const char* captions[] = {"A1", "A2", "A3", "A4", "V", "A", "I"};
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(t.p.areck[k]->geometry(), QRect(28 * k, 24, 24, 20)) << k;
        EXPECT_EQ(t.p.areck[k]->caption, captions[k]);
        EXPECT_TRUE(t.p.areck[k]->isVisibleTo(&t.p));
    }
    for (int i = 0; i < 24; ++i) {
        // Keys step by width plus 4 across and height plus 4 down: five rows of 20 with four gaps
        // fill 116, and eight keys of 24 with seven gaps fill 220.
        EXPECT_EQ(t.p.kelk[i]->geometry(), QRect(28 * (i % 8), 48 + 24 * (i / 8), 24, 20)) << i;
        EXPECT_EQ(t.p.kelk[i]->caption, std::to_string(i + 1));
        EXPECT_EQ(t.p.kelk[i]->textsize, 11);
        EXPECT_EQ(t.p.kelk[i]->litcolor, QColor(0xFF, 0, 0));
    }
    // The last key ends on the panel's right and bottom edges.
    EXPECT_EQ(t.p.kelk[23]->geometry().right() + 1, 220);
    EXPECT_EQ(t.p.kelk[23]->geometry().bottom() + 1, 116);
    EXPECT_EQ(t.p.ArmAll->caption, "Arm All");
    EXPECT_EQ(t.p.Editoff->caption, "Edit Off");
    EXPECT_EQ(t.p.editon->caption, "Edit On");
    EXPECT_EQ(t.p.ArmAll->litcolor, QColor(0xFF, 0, 0));
    EXPECT_EQ(t.p.editon->litcolor, QColor(0xFF, 0, 0));
    EXPECT_EQ(t.p.Editoff->litcolor, QColor(0x80, 0xFF, 0x80));
    EXPECT_TRUE(t.p.Editoff->lit);
    EXPECT_FALSE(t.p.ArmAll->lit);
    EXPECT_FALSE(t.p.editon->lit);
    EXPECT_EQ(t.litcount(), 0);
}

TEST(RecPanel, LayoutFollowsSizeAndOptionalRows) {
    struct Case {
        int w, h;
        bool arec, onoff;
        int rowh, keyw, areckTop;
        int trackTop0;
    } cases[] = {
        {352, 133, true, true, 23, 40, 27, 54},
        {220, 116, false, true, 26, 24, 30, 30}, // record-select row hidden at its place
        {220, 116, true, false, 26, 24, 0, 30},  // rows = 4, record-select row on top
        {220, 116, false, false, 36, 24, 0, 0},  // rows = 3, tracks fill the panel
    };
    // The table fits rowh = (h - 4 * (rows - 1)) / rows and keyw = (w - 28) / 8, both truncated,
    // with rows being three plus the shown optional rows: (133 - 16) / 5 = 23 and (352 - 28) / 8 =
    // 40.
    for (const Case& c : cases) {
        Panel t(c.w, c.h, c.arec, c.onoff);
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) +
                                 (c.arec ? " arec" : "") + (c.onoff ? " onoff" : "");
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(
                t.p.kelk[i]->geometry(),
                QRect((c.keyw + 4) * (i % 8), c.trackTop0 + (c.rowh + 4) * (i / 8), c.keyw, c.rowh))
                << what << " track " << i;
            EXPECT_TRUE(t.p.kelk[i]->isVisibleTo(&t.p)) << what;
        }
        for (int k = 0; k < 7; ++k) {
            EXPECT_EQ(t.p.areck[k]->geometry(), QRect((c.keyw + 4) * k, c.areckTop, c.keyw, c.rowh))
                << what << " areck " << k;
            EXPECT_EQ(t.p.areck[k]->isVisibleTo(&t.p), c.arec) << what;
        }
        for (kelkey* k : {t.p.ArmAll, t.p.Editoff, t.p.editon}) {
            EXPECT_EQ(k->size(), QSize(2 * c.keyw + 4, c.rowh)) << what;
            EXPECT_EQ(k->isVisibleTo(&t.p), c.onoff) << what;
        }
    }
}

TEST(RecPanel, ResizingLaysOutAgainAndClearsTheBitmap) {
    Panel t;
    t.p.reccmd.fill(0x5A);
    t.p.editon_MouseDown(0, 0);
    // A new size redoes the layout, clears bitmap bytes 0 to 8 but not byte 9, and leaves Edit Off
    // lit; kelk[16] sits in row 2 at 54 + 2 * 27 = 108.
    t.p.setwh(352, 133);
    EXPECT_EQ(t.p.kelk[16]->geometry(), QRect(0, 108, 40, 23));
    EXPECT_EQ(t.bitmap(), "00 00 00 00 00 00 00 00 00 5A");
    EXPECT_TRUE(t.p.Editoff->lit);
    EXPECT_TRUE(t.p.editon->lit); // the layout leaves Edit On's lamp alone

    t.p.reccmd[0] = 1;
    // setwidth and setheight each lay out and clear again, keeping the other dimension: 220 wide
    // at height 133 keeps rowh 23.
    t.p.setwidth(220);
    EXPECT_EQ(t.p.kelk[1]->geometry(), QRect(28, 54, 24, 23));
    EXPECT_EQ(t.p.reccmd[0], 0);
    t.p.setheight(116);
    EXPECT_EQ(t.p.kelk[1]->geometry(), QRect(28, 48, 24, 20));
}

TEST(RecPanel, TrackKeyTogglesItsBit) {
    Panel t;
    // Track 9 is bit 0 of byte 2, since tracks 1 to 8 fill byte 1; a track key does not set tarmf.
    t.click(t.p.kelk[8]); // track 9
    EXPECT_EQ(t.bitmap(), "00 00 01 00 00 00 00 00 00 00");
    EXPECT_TRUE(t.p.kelk[8]->lit);
    EXPECT_TRUE(t.p.newcmd);
    t.click(t.p.kelk[8]);
    EXPECT_EQ(t.bitmap(), "00 00 00 00 00 00 00 00 00 00");
    EXPECT_FALSE(t.p.kelk[8]->lit);
    EXPECT_TRUE(t.p.newcmd);
    EXPECT_FALSE(t.p.tarmf);
}

TEST(RecPanel, RecordSelectKeysButI) {
    Panel t;
    t.click(t.p.areck[4]); // "V"
    EXPECT_EQ(t.p.reccmd[0], 0x10);
    EXPECT_TRUE(t.p.areck[4]->lit);
    EXPECT_TRUE(t.p.tarmf);
    EXPECT_TRUE(t.p.newcmd);

    Panel u;
    u.click(u.p.areck[6]); // "I"
    EXPECT_EQ(u.bitmap(), "00 00 00 00 00 00 00 00 00 00");
    EXPECT_FALSE(u.p.areck[6]->lit);
    EXPECT_FALSE(u.p.tarmf);
    EXPECT_FALSE(u.p.newcmd);
}

TEST(RecPanel, ArmAllTwice) {
    Panel t;
    t.p.reccmd[9] = 0x42;
    t.p.kelk_MouseDown(3, 0, 0); // a single key armed first does not change what Arm All does
    t.p.newcmd = false;
    // Arm All sets bytes 0 to 8 to FF regardless of what was armed before and keeps byte 9; newcmd
    // was cleared so the click is seen to set it.
    t.click(t.p.ArmAll);
    EXPECT_TRUE(t.p.ArmAll->lit);
    EXPECT_EQ(t.bitmap(), "FF FF FF FF FF FF FF FF FF 42");
    EXPECT_EQ(t.litcount(), 31); // "I" included
    EXPECT_TRUE(t.p.newcmd);
    EXPECT_FALSE(t.p.tarmf);

    t.click(t.p.ArmAll);
    EXPECT_FALSE(t.p.ArmAll->lit);
    EXPECT_EQ(t.bitmap(), "00 00 00 00 00 00 00 00 00 42");
    EXPECT_EQ(t.litcount(), 0);
}

TEST(RecPanel, EditOnAndOffArePaired) {
    Panel t;
    t.click(t.p.editon);
    EXPECT_TRUE(t.p.editon->lit);
    EXPECT_FALSE(t.p.Editoff->lit);
    EXPECT_TRUE(t.p.editonf);
    EXPECT_FALSE(t.p.newcmd);

    // Edit Off clears the bitmap and raises newcmd, while editonf stays set from the earlier Edit
    // On.
    t.click(t.p.Editoff);
    EXPECT_TRUE(t.p.Editoff->lit);
    EXPECT_FALSE(t.p.editon->lit);
    EXPECT_TRUE(t.p.editonf);
    EXPECT_TRUE(t.p.editofff);
    EXPECT_TRUE(t.p.newcmd);
    EXPECT_EQ(t.bitmap(), "00 00 00 00 00 00 00 00 00 00");
}

// A bank that moves the track keys past the 80 bits leaves them without a bit.
TEST(RecPanel, BankBeyondTheBitmap) {
    Panel t;
    t.p.bank1 = 60; // keys 0..11 reach bits 68..79, keys 12..23 lie beyond
    t.p.reccmd.fill(0xFF);
    t.p.updrectally();
    EXPECT_TRUE(t.p.kelk[11]->lit);
    EXPECT_FALSE(t.p.kelk[12]->lit);
    t.p.kelk_MouseDown(23, 0, 0);
    EXPECT_EQ(t.bitmap(), "FF FF FF FF FF FF FF FF FF FF");
    EXPECT_FALSE(t.p.newcmd);
    // Key i maps to bit 8 + bank1 + i, so key 11 toggles bit 79, the top bit of byte 9: FF becomes
    // 7F.
    t.p.kelk_MouseDown(11, 0, 0);
    EXPECT_EQ(t.p.reccmd[9], 0x7F);

    t.p.bank1 = -20;
    t.p.updrectally();
    // At bank1 -20 key 0 maps below bit 0, so its press leaves it unlit.
    t.p.kelk_MouseDown(0, 0, 0);
    EXPECT_FALSE(t.p.kelk[0]->lit);
}
