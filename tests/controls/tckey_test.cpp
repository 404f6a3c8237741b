/*
 * Drives the tckey timecode control through its fields and calls and checks what each leaves: the
 * caption built from the frame count, timecode standards, movement by speed, cmdin transport
 * codes, and the status, position and transport messages it parses and builds. Most tests start
 * from a Display, whose control is already sized and opened. Many are tables where each row is one
 * input and what it must leave.
 */
#include <gtest/gtest.h>

#include "controls/tckey.h"
#include "support/fakes.h"

using testsupport::Bytes;
using testsupport::hex;

namespace {

// Shows a built message in the spaced hex form the expectations use.
std::string tohex(const std::string& s) {
    return testsupport::toHex(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A control sized and opened with Event_Open; st reads one status byte.
struct Display {
    Display() {
        t.resize(120, 28);
        t.Event_Open();
    }
    uint8_t st(int i) const { return t.statusarray[i]; }
    tckey t;
};

} // namespace

TEST(Tckey, StartsStoppedWithNoStatus) {
    tckey t;
    EXPECT_EQ(t.tally, 0);
    EXPECT_EQ(t.speed, 0);
    EXPECT_TRUE(t.tallychange);
    EXPECT_TRUE(t.statuschange);
    EXPECT_EQ(t.statstr, "\"\"");
    for (uint8_t b : t.statusarray)
        EXPECT_EQ(b, 0);
}

// 2160000 is 24 hours at 25 frames a second, so the caption wraps at that count and below zero
// while frames itself goes on to -1 and to 2160000.
TEST(Tckey, FrameStepsWrapTheTextButNotTheCount) {
    Display d;
    d.t.dec();
    EXPECT_EQ(d.t.frames, -1);
    EXPECT_EQ(d.t.caption, "23:59:59:24");

    d.t.setframes(2160000 - 1);
    d.t.inc();
    EXPECT_EQ(d.t.frames, 2160000);
    EXPECT_EQ(d.t.caption, "00:00:00:00");
}

TEST(Tckey, UpdateRedrawsEvenWhenTheTextIsTheSame) {
    Display d;
    d.t.update();
    d.t.update();
    EXPECT_EQ(d.t.redrawCount(), 2);
}

// Changing the standard reads the caption again: at standard 0 the 27 frames show as 00:00:01:02
// (25 a second), and at standard 1 00:00:01:00 is 30 frames.
TEST(Tckey, StandardChangeReadsTheShownFieldsAgain) {
    struct Case {
        const char* caption;
        int32_t std;
        double frames;
        const char* shown;
    };
    for (const Case& c :
         {Case{"00:00:00:27", 0, 27, "00:00:01:02"}, Case{"00:00:01:00", 1, 30, "00:00:01:00"},
          Case{"01:00:00:00", 2, 0, "00:00:00:00"}}) {
        Display d;
        d.t.caption = c.caption;
        d.t.setstd(c.std);
        EXPECT_EQ(d.t.tcstd, c.std);
        EXPECT_EQ(d.t.frames, c.frames) << c.caption;
        EXPECT_EQ(d.t.caption, c.shown) << c.caption;
    }
}

// Each call moves speed/100 frames, cut toward zero: 3000 moves 30, 150 moves 1 and 50 moves
// nothing; at speed 0 nothing is redrawn.
TEST(Tckey, AdjpozMovesBySpeedInWholeFrames) {
    for (auto [speed, moved] :
         {std::pair{100, 1}, {-100, -1}, {3000, 30}, {-3000, -30}, {150, 1}, {50, 0}}) {
        Display d;
        d.t.setframes(1000);
        d.t.speed = speed;
        d.t.adjpoz();
        EXPECT_EQ(d.t.frames, 1000 + moved) << speed;
    }
    Display still;
    still.t.adjpoz();
    EXPECT_EQ(still.t.redrawCount(), 0);
}

// init shows zero but leaves frames at 100, so the next inc shows 101 frames, that is 4 seconds
// and 1 frame.
TEST(Tckey, InitShowsZeroButKeepsTheCount) {
    Display d;
    d.t.setframes(100);
    const int before = d.t.redrawCount();
    d.t.init();
    EXPECT_TRUE(d.t.lit);
    EXPECT_EQ(d.t.caption, "00:00:00:00");
    EXPECT_EQ(d.t.redrawCount(), before);
    d.t.inc();
    EXPECT_EQ(d.t.caption, "00:00:04:01");

    // A received position changes only the caption; update shows the count again.
    d.t.setcaption("10:00:00:00");
    EXPECT_EQ(d.t.frames, 101);
    d.t.update();
    EXPECT_EQ(d.t.caption, "00:00:04:01");
}

// 01:02:03:04 is 90000 frames an hour, 1500 a minute and 25 a second, plus 4; both position
// messages put the fields frames first, each field shown by its hex digits.
TEST(Tckey, SetpozAndPositionTallies) {
    Display d;
    d.t.setpoz("01:02:03:04");
    EXPECT_EQ(d.t.frames, 90000 + 2 * 1500 + 3 * 25 + 4);
    EXPECT_EQ(tohex(d.t.buildpoztally(0x61)), "74 04 04 03 02 01");

    const Bytes msg = hex("24 31 10 20 30 01");
    d.t.parsepoztally(msg);
    EXPECT_EQ(d.t.caption, "01:30:20:10");
}

// Each row is one code and the tally, speed and status bytes 1 and 2 it leaves; code 11 is code 1
// plus the cued bit 0x01 in byte 2.
TEST(Tckey, CmdinTransportTable) {
    struct Case {
        int32_t code;
        int32_t tally, speed;
        uint8_t b1, b2;
    };
    for (const Case& c :
         {Case{1, 1, 0, 0xA0, 0x02}, Case{2, 2, 0, 0x80, 0x12}, Case{3, 3, 100, 0x81, 0x80},
          Case{4, 4, -100, 0x80, 0x0C}, Case{5, 5, 3000, 0x84, 0x00}, Case{6, 6, -3000, 0x88, 0x04},
          Case{11, 1, 0, 0xA0, 0x03}}) {
        Display d;
        d.t.tallychange = false;
        d.t.cmdin(c.code);
        EXPECT_EQ(d.t.tally, c.tally) << c.code;
        EXPECT_EQ(d.t.speed, c.speed) << c.code;
        EXPECT_EQ(d.st(1), c.b1) << c.code;
        EXPECT_EQ(d.st(2), c.b2) << c.code;
        EXPECT_EQ(d.st(4), 0) << c.code;
        EXPECT_FALSE(d.t.tallychange) << c.code;
    }
}

// The cued bit stays while the speed is 0 (0x12 becomes 0x13) and goes once play starts.
TEST(Tckey, CuedLastsWhileStopped) {
    Display d;
    d.t.cmdin(11);
    EXPECT_TRUE(d.t.cued);
    d.t.cmdin(2);
    EXPECT_TRUE(d.t.cued);
    EXPECT_EQ(d.st(1), 0x80);
    EXPECT_EQ(d.st(2), 0x13);
    d.t.cmdin(3);
    EXPECT_FALSE(d.t.cued);
    EXPECT_EQ(d.st(1), 0x81);
    EXPECT_EQ(d.st(2), 0x80);
}

// Code 18 sets record only once playing, adding 0x02 to byte 1 and 0x10 to byte 4; code 5 clears
// record and byte 4.
TEST(Tckey, RecordOnlyWhilePlaying) {
    Display d;
    d.t.cmdin(3);
    d.t.cmdin(18);
    EXPECT_TRUE(d.t.record);
    EXPECT_EQ(d.st(1), 0x83);
    EXPECT_EQ(d.st(4), 0x10);
    d.t.cmdin(5);
    EXPECT_FALSE(d.t.record);
    EXPECT_EQ(d.st(4), 0x00);

    Display stopped;
    stopped.t.cmdin(1);
    stopped.t.cmdin(18);
    EXPECT_FALSE(stopped.t.record);

    // setrecord does not look at the speed.
    stopped.t.setrecord(true);
    EXPECT_TRUE(stopped.t.record);
    EXPECT_EQ(stopped.st(1), 0xA2);
    EXPECT_EQ(stopped.st(4), 0x10);

    // Unknown codes still apply the speed rules.
    Display other;
    other.t.cmdin(7);
    EXPECT_EQ(other.t.tally, 0);
    EXPECT_EQ(other.st(1), 0);
}

// The same bytes a second time count as nothing new, so no flag, text or tally changes.
TEST(Tckey, ParsestatusTakesNewDataOnly) {
    Display d;
    d.t.statuschange = false;
    const Bytes msg = hex("73 20 31 81 00");
    d.t.parsestatus(msg);
    EXPECT_TRUE(d.t.statuschange);
    EXPECT_EQ(d.t.statstr, "Local");
    EXPECT_EQ(d.t.tally, 3);

    d.t.statuschange = false;
    d.t.tallychange = false;
    d.t.statstr = "x";
    d.t.parsestatus(msg);
    EXPECT_FALSE(d.t.statuschange);
    EXPECT_FALSE(d.t.tallychange);
    EXPECT_EQ(d.t.statstr, "x");
}

// Every row starts from tally 9 with cued and record set; rows whose byte 1 is 0x80 or 0x21 keep
// tally 9.
TEST(Tckey, ParsestatusTable) {
    struct Case {
        const char* msg;
        int32_t tally; // from tally 9
        const char* statstr;
        bool record, cued;
    };
    for (const Case& c :
         {Case{"72 20 30 81", 3, "No Ref", false, false}, Case{"72 20 00 83", 3, "", true, false},
          Case{"72 20 20 80", 9, "No Tape", false, false},
          Case{"72 20 01 21", 9, "Local", false, false},
          Case{"75 20 00 84 00 00 10", 5, "", true, false},
          Case{"73 20 00 88 01", 6, "", false, true}, Case{"72 20 00 A0", 1, "", false, false}}) {
        Display d;
        d.t.tally = 9;
        d.t.cued = true;
        d.t.record = true;
        d.t.parsestatus(hex(c.msg));
        EXPECT_EQ(d.t.tally, c.tally) << c.msg;
        EXPECT_EQ(d.t.statstr, c.statstr) << c.msg;
        EXPECT_EQ(d.t.record, c.record) << c.msg;
        EXPECT_EQ(d.t.cued, c.cued) << c.msg;
    }
}

// A count of 2 writes bytes 0 and 1 only.
TEST(Tckey, ParsestatusKeepsBytesBeyondTheCount) {
    Display d;
    d.t.statusarray[3] = 0x55;
    d.t.parsestatus(hex("72 20 01 02"));
    EXPECT_EQ(d.st(0), 0x01);
    EXPECT_EQ(d.st(1), 0x02);
    EXPECT_EQ(d.st(3), 0x55);
}

TEST(Tckey, ShortArraysUseOnlyTheBytesThere) {
    Display d;
    // Count 15, two data bytes present.
    d.t.parsestatus(hex("7F 20 01 81"));
    EXPECT_EQ(d.st(0), 0x01);
    EXPECT_EQ(d.st(1), 0x81);
    EXPECT_EQ(d.t.tally, 3);
    // An empty message and a header byte alone leave the status bytes as they were.
    d.t.parsestatus(Bytes{});
    d.t.parsestatus(hex("7F"));
    EXPECT_EQ(d.st(0), 0x01);

    d.t.setframes(5);
    // Three of the four position fields are not enough, so frames stays 5.
    d.t.parsepoztally(hex("24 31 10 20 30"));
    EXPECT_EQ(d.t.frames, 5);

    // One data byte goes to status byte 5, a second one to byte 12.
    d.t.rec2status(hex("44"));
    EXPECT_EQ(d.st(5), 0x44);
    EXPECT_EQ(d.st(12), 0x00);
    d.t.rec2status(hex("45 46"));
    EXPECT_EQ(d.st(5), 0x45);
    EXPECT_EQ(d.st(12), 0x46);

    Display s;
    s.t.s9in2x(hex("20"));
    s.t.s9in2x(hex("20 21"));
    EXPECT_EQ(s.t.tally, 0);
    // A goto with no position still cues.
    s.t.s9in2x(hex("24 31"));
    EXPECT_TRUE(s.t.cued);
    EXPECT_EQ(s.t.tally, 1);
}

// The argument's high digit is the first byte and its low digit the count: 0x13 sends bytes 1 to 3
// and 0xC4 bytes 12 to 15, while 0xE4 finds only bytes 14 and 15 left, so the header says 72.
TEST(Tckey, Buildstatustally) {
    Display d;
    for (int i = 0; i < 16; ++i)
        d.t.statusarray[i] = static_cast<uint8_t>(0xB0 + i);
    EXPECT_EQ(tohex(d.t.buildstatustally(0x13)), "73 20 B1 B2 B3");
    EXPECT_EQ(tohex(d.t.buildstatustally(0x00)), "70 20");
    EXPECT_EQ(tohex(d.t.buildstatustally(0xC4)), "74 20 BC BD BE BF");
    // Past the sixteenth byte: only the bytes there, and the count says so.
    EXPECT_EQ(tohex(d.t.buildstatustally(0xE4)), "72 20 BE BF");
    EXPECT_EQ(tohex(d.t.buildstatustally(0xFF)), "71 20 BF");
}

// Commands starting 0x20 map their next byte to a tally; 0x21 needs a third byte, and 0x20 there
// or an unknown byte leaves tally 0.
TEST(Tckey, S9in2xTransportCommands) {
    struct Case {
        const char* msg;
        int32_t tally;
    };
    for (const Case& c : {Case{"20 00", 1}, Case{"20 01", 3}, Case{"20 10", 5}, Case{"20 20", 6},
                          Case{"20 21 40", 4}, Case{"20 21 20", 0}, Case{"20 77", 0}}) {
        Display d;
        d.t.s9in2x(hex(c.msg));
        EXPECT_EQ(d.t.tally, c.tally) << c.msg;
    }

    Display d;
    d.t.s9in2x(hex("24 31 10 20 30 01"));
    EXPECT_EQ(d.t.tally, 1);
    EXPECT_TRUE(d.t.cued);
    EXPECT_EQ(d.t.caption, "01:30:20:10");

    d.t.s9in2x(hex("20 65"));
    EXPECT_TRUE(d.t.record);
    EXPECT_EQ(d.st(4), 0x10);
    d.t.s9in2x(hex("20 64"));
    EXPECT_FALSE(d.t.record);
}
