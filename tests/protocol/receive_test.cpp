// The receive path: dispatch and log lines, reassembly of split messages, MIDI Time Code and
// the box's private replies, all against the fake windows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/midisr.h"
#include "support/fakes.h"

namespace {

using testsupport::Bytes;
using testsupport::hex;

// A private reply as the box sends it.
Bytes reply(uint8_t cmd, const Bytes& data) { return testsupport::sysex7e(cmd, data); }

// Members are built before the constructor body runs, so FakeWindows has already reset the
// protocol module and installed its hooks when midisr::init() is called.
class Receive : public ::testing::Test {
  protected:
    Receive() { midisr::init(); }

    // Feeds one packet through the same entry point a received packet takes; the text overload
    // parses hex first.
    void packet(const Bytes& b) { midisr::parsemidimb3(platform::MemoryBlock(b)); }
    void packet(const std::string& h) { packet(hex(h)); }
    // Row 0 is the newest row, because the fake's insertInputRow pushes to the front.
    std::vector<std::string> log() const {
        return {w.ports.inputLog.begin(), w.ports.inputLog.end()};
    }
    // Rows end in a space after the last byte, while toHex adds none, so expected rows are built
    // here.
    static std::string line(const std::string& prefix, const Bytes& b) {
        return prefix + testsupport::toHex(b) + " ";
    }

    testsupport::FakeWindows w;
};

TEST_F(Receive, ShortMessagesAreLoggedByStatus) {
    struct Case {
        const char* packet;
        const char* row; // nullptr: no log line
    };
    // Note-on, F2 and F6 give no row. A packet of several messages is routed by its first status
    // byte alone, so "90 ... 80 ..." is silent while "80 ... 90 ..." logs all six bytes.
    const Case cases[] = {
        {"90 40 7F", nullptr},
        {"80 40 00", "note off: 80 40 00 "},
        {"A1 40 10", "poly key pressure: A1 40 10 "},
        {"B0 07 64", "control change: B0 07 64 "},
        {"C3 05", "program change: C3 05 "},
        {"D0 20", "Channel Pressure: D0 20 "},
        {"E0 00 40", "Pitch Wheel: E0 00 40 "},
        {"F8", "realtime: F8 "},
        {"F9", "realtime: F9 "},
        {"FD", "realtime: FD "},
        {"FF", "realtime: FF "},
        {"F2 10 20", nullptr},
        {"F6", nullptr},
        // Several messages in one packet follow the first one's route, and all show.
        {"90 40 7F 80 40 00", nullptr},
        {"80 40 00 90 40 7F", "note off: 80 40 00 90 40 7F "},
        {"F8 FA", "realtime: F8 FA "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        // The fake windows live for the whole test, so each case clears the previous case's rows.
        w.ports.inputLog.clear();
        packet(c.packet);
        EXPECT_EQ(log(), c.row ? std::vector<std::string>{c.row} : std::vector<std::string>{});
        EXPECT_TRUE(w.ports.sent.empty());
        EXPECT_TRUE(w.main.positions.empty());
    }
}

TEST_F(Receive, NewestLineOnTopAndNoneWhileTheListIsHidden) {
    packet("80 40 00");
    packet("FE");
    // The realtime row came second, so it sits on top.
    EXPECT_EQ(log(), (std::vector<std::string>{"realtime: FE ", "note off: 80 40 00 "}));
    w.ports.logVisible = false;
    packet("80 40 00");
    packet(reply(0x24, {0x01}));
    // Still the two earlier rows: neither the note-off nor the reply added a row while the list
    // was hidden.
    EXPECT_EQ(log().size(), 2u);
    EXPECT_EQ(w.main.gpin, (std::vector<uint8_t>{0x01})); // hidden log, same effect
}

TEST_F(Receive, LogLineShowsEveryByteValueInHex) {
    Bytes all{0xF8};
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<uint8_t>(b));
    // The leading F8 picks the realtime route, so all 257 bytes, F0 and F7 included, land in one
    // row.
    const platform::MemoryBlock block(all);
    midisr::parsemidi(block);
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0], line("realtime: ", all));
}

TEST_F(Receive, WindowsEntryPoints) {
    // A data byte in the status place is neither logged nor dispatched, and an empty string does
    // nothing.
    midisr::parsemidi(platform::MemoryBlock{0x05, 0x00, 0x00}); // a data byte as status
    midisr::parsemidistr("");
    EXPECT_TRUE(log().empty());
    // 0xC5 is packed as 45 with flag 1, so the expected C5 shows that the string path unpacks too.
    const Bytes gp = reply(0x24, {0xC5});
    midisr::parsemidistr(std::string(gp.begin(), gp.end()));
    EXPECT_EQ(log(), std::vector<std::string>{line("parsesysx: ", gp)});
    EXPECT_EQ(w.main.gpin, (std::vector<uint8_t>{0xC5}));
}

TEST_F(Receive, SysexDispatchByIdAndCommand) {
    struct Case {
        const char* msg;
        bool logged;
    };
    // Only the first case gives no row. None of these changes a window, as the checks after the
    // loop show; the fake's initial "corerev" text stays in place.
    const Case cases[] =
        {
            {"F0 00 01 02 F7", false},         {"F0 41 10 42 12 F7", true},
            {"F0 7E 7F 7E 00 F7", true},       {"F0 7F 7F 06 02 F7", true},
            {"F0 7E 7F 7F 00 F7", true},       // acknowledgement while idle
            {"F0 7E 7F 33 01 05 00 F7", true}, // unknown reply: unpacked, unused
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        w.ports.inputLog.clear();
        packet(c.msg);
        EXPECT_EQ(log(), c.logged ? std::vector<std::string>{line("parsesysx: ", hex(c.msg))}
                                  : std::vector<std::string>{});
    }
    EXPECT_TRUE(w.ports.sent.empty());
    EXPECT_TRUE(w.main.positions.empty());
    EXPECT_EQ(w.main.updconfCalls, 0);
    EXPECT_TRUE(w.main.gpin.empty());
    EXPECT_EQ(w.main.corerev, "corerev");
}

TEST_F(Receive, SplitMessageIsParsedOnceAtItsF7) {
    const Bytes msg = hex("F0 7E 7F 24 01 05 00 F7");
    packet("F0 7E");
    // The realtime byte is logged on its own and is not appended to the buffered pieces.
    packet("F8"); // real-time between the pieces leaves the reassembly alone
    packet("7F 24 01 05 00");
    EXPECT_EQ(log(), std::vector<std::string>{"realtime: F8 "});
    packet("F7");
    EXPECT_EQ(log(), (std::vector<std::string>{line("parsesysx: ", msg), "realtime: F8 "}));
    EXPECT_EQ(w.main.gpin, (std::vector<uint8_t>{0x05}));
    // The buffer keeps its 8 bytes after the parse; only a new opening empties it.
    EXPECT_EQ(midisr::state().sysxlen, 8);
}

TEST_F(Receive, OpeningOfThreeBytesWaitsEvenWithItsF7) {
    packet("F0 7E 7F");
    // A fresh opening replaces the buffered "F0 7E 7F". Being under four bytes, it is stored
    // without a parse despite its F7, and the parse comes when "02 F7" brings an F7.
    packet("F0 01 F7");
    EXPECT_TRUE(log().empty());
    packet("02 F7");
    EXPECT_EQ(log(), std::vector<std::string>{"parsesysx: F0 01 F7 02 F7 "});
}

TEST_F(Receive, FourByteOpeningIsParsedAtOnceAndLeavesTheBuffer) {
    packet("F0 7E");
    // A full opening is parsed straight from the packet, so the buffered "F0 7E" stays as it is
    // (length 2) and the later continuation completes it.
    packet("F0 7E 7F 24"); // no F7, parsed as it stands
    EXPECT_EQ(log(), std::vector<std::string>{"parsesysx: F0 7E 7F 24 "});
    EXPECT_TRUE(w.main.gpin.empty());
    EXPECT_EQ(midisr::state().sysxlen, 2);
    packet("7F 24 01 05 00 F7");
    EXPECT_EQ(log()[0], "parsesysx: F0 7E 7F 24 01 05 00 F7 ");
    EXPECT_EQ(w.main.gpin, (std::vector<uint8_t>{0x05}));
}

TEST_F(Receive, BytesAfterF7PileUpAndASecondF7ParsesTheWholeBufferAgain) {
    packet("F0 7E");
    // The parse runs at the F7 on the bytes up to it, yet the trailing 41 is still stored, giving
    // length 9.
    packet("7F 24 01 05 01 F7 41");
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0], "parsesysx: F0 7E 7F 24 01 05 01 F7 ");
    EXPECT_EQ(midisr::state().sysxlen, 9);
    packet("F7");
    // The buffer was unpacked in place the first time.
    EXPECT_EQ(log()[0], "parsesysx: F0 7E 7F 24 01 85 01 F7 41 F7 ");
    // 05 with flag 01 became 85 in the buffer, and unpacking 85 again still gives 85, so the
    // display gets it twice.
    EXPECT_EQ(w.main.gpin, (std::vector<uint8_t>{0x85, 0x85}));
    EXPECT_EQ(midisr::state().sysxlen, 10);
}

TEST_F(Receive, SplitMessageThatOutgrowsTheBufferIsDroppedWhole) {
    // 64 bytes from F0 to F7 still fit.
    Bytes fits = reply(0x26, Bytes(50, 0x01));
    // 5 header bytes, 50 data bytes, 8 flag bytes (seven groups of 7 and one of 1) and the F7 make
    // 64.
    ASSERT_EQ(fits.size(), 64u);
    packet(Bytes(fits.begin(), fits.begin() + 2));
    packet(Bytes(fits.begin() + 2, fits.end()));
    EXPECT_EQ(w.main.updconfCalls, 1);

    const Bytes big = reply(0x26, Bytes(51, 0x02)); // 65 bytes
    packet(Bytes(big.begin(), big.begin() + 2));
    packet(Bytes(big.begin() + 2, big.begin() + 40));
    // The 65th byte overflows the buffer, so this message, the stray F7 and "01 02 F7" all pass
    // without a row or a refresh, and i[1] keeps the first reply's value.
    packet(Bytes(big.begin() + 40, big.end()));
    packet("F7");
    packet("01 02 F7");
    EXPECT_EQ(w.main.updconfCalls, 1);
    EXPECT_EQ(log().size(), 1u);
    EXPECT_EQ(w.main.i[1], 0x01);

    // The next opening starts afresh.
    packet("F0 7E");
    packet("7F 24 01 05 00 F7");
    EXPECT_EQ(w.main.gpin, (std::vector<uint8_t>{0x05}));
    EXPECT_EQ(log().size(), 2u);
}

TEST_F(Receive, ContinuationBytesWithoutAnOpeningStopAtTheBufferEnd) {
    // 128 bytes before the first opening, then nothing more fits.
    packet(Bytes(120, 0x01));
    // 120 plus 7 bytes is 127, so the F7 fits and triggers a parse.
    packet("02 03 04 05 06 07 F7");
    EXPECT_EQ(log().size(), 1u);
    EXPECT_EQ(midisr::state().sysxlen, 127);
    // The 01 fills the 128th place, and the F7 after it no longer fits, so no second parse
    // happens.
    packet("01 F7");
    EXPECT_EQ(log().size(), 1u);
    EXPECT_EQ(midisr::state().sysxlen, 128);
}

TEST_F(Receive, QuarterFramesBuildThePosition) {
    // Each data byte holds the piece number in its high nibble and a value in its low nibble. The
    // text shows the byte in hex without a leading zero.
    const char* pieces[] = {"00", "10", "22", "30", "44", "50", "61", "76"};
    const char* shown[] = {"0", "10", "22", "30", "44", "50", "61", "76"};
    for (int i = 0; i < 8; ++i) {
        packet(std::string("F1 ") + pieces[i]);
        EXPECT_EQ(w.ports.mtc, shown[i]);
        EXPECT_EQ(w.main.positions.size(), i == 7 ? 1u : 0u);
    }
    // Frames and seconds come from pieces 0 to 3 (values 0,0 and 2,0), so frames are 0 and seconds
    // 2. Minutes come from pieces 4 and 5, giving 4. Hours are 1 from piece 6; piece 7 carries 6,
    // whose bit 0 is clear, so the hours stay 1. The position is published only on piece 7.
    EXPECT_EQ(w.main.positions, std::vector<std::string>{"01:04:02:00"});
    packet("F1 05 F1 17"); // only the first quarter frame of a packet counts
    EXPECT_EQ(w.ports.mtc, "5");
    // qff keeps the first quarter frame's data byte; the F1 17 in the same packet is not used.
    EXPECT_EQ(midisr::state().qff, 0x05);
    packet("F1 95"); // pieces 8 to 15 only show
    EXPECT_EQ(w.ports.mtc, "95");
    packet("F1"); // no data byte
    EXPECT_EQ(w.ports.mtc, "95");
    packet("F1 7F");
    // Piece 7 with value F sets the hours' fifth bit, so 1 becomes 17. The frames still hold the 5
    // set by piece 0 earlier.
    EXPECT_EQ(w.main.positions.back(), "17:04:02:05"); // hours keep 5 bits
    EXPECT_TRUE(log().empty());
}

TEST_F(Receive, FullFrameShowsThePosition) {
    // Hours 0x61 keep only their low five bits, giving 01; 17 3B 3B 18 read as 23, 59, 59 and 24.
    packet("F0 7F 7F 01 01 61 02 03 04 F7"); // rate bits dropped
    packet("F0 7F 00 01 55 17 3B 3B 18 F7"); // byte 4 and the device ID not examined
    EXPECT_EQ(w.main.positions, (std::vector<std::string>{"01:02:03:04", "23:59:59:24"}));
    // Too short for its fields: logged only.
    packet("F0 7F 7F 01 01 61 02 03 F7");
    packet("F0 7F 7F 01");
    EXPECT_EQ(w.main.positions.size(), 2u);
    // Four rows: each of the four packets is logged, including the two too short to give a
    // position.
    EXPECT_EQ(log().size(), 4u);
}

TEST_F(Receive, RevisionReplies) {
    packet(reply(0x21, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
    // Bytes 2-3 are shown as Core, 4-5 as Build and 0-1 as HW, each in two-digit hex. Six bytes
    // clear the Main text.
    EXPECT_EQ(w.main.corerev, "Core 03.04 Build 05.06 HW 01.02");
    EXPECT_EQ(w.main.mainrev, "");
    // 8A and FE check that the unpacked high bits reach the text.
    packet(reply(0x21, {0x01, 0x02, 0x8A, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFE}));
    EXPECT_EQ(w.main.corerev, "Core 8A.04 Build 05.06 HW 01.02");
    EXPECT_EQ(w.main.mainrev, "Main 07.08 Build 09.FE");

    // Each text shows what this reply carries whole, or nothing: never an earlier reply's
    // numbers beside this one's.
    struct Case {
        Bytes msg;
        const char* corerev;
    };
    const char* core = "Core 03.04 Build 05.06 HW 01.02";
    const Case cases[] = {
        {reply(0x21, {0x01, 0x02, 0x03, 0x04, 0x05}), ""},
        {hex("F0 7E 7F 21"), ""},
        {reply(0x21, {1, 2, 3, 4, 5, 6, 7}), core},
        {reply(0x21, {1, 2, 3, 4, 5, 6, 7, 8}), core},
        {reply(0x21, {1, 2, 3, 4, 5, 6, 7, 8, 9}), core},
        {hex("F0 7E 7F 21 0A 01 02 03 04 05 06 07 00 F7"), core}, // announces 10, carries 7
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testsupport::toHex(c.msg));
        // A full reply before each case sets the Main text, so the empty mainrev expected after
        // the case shows that this reply cleared it.
        packet(reply(0x21, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x87, 0x08, 0x09, 0xFA}));
        EXPECT_EQ(w.main.mainrev, "Main 87.08 Build 09.FA");
        w.ports.inputLog.clear();
        packet(c.msg);
        EXPECT_EQ(w.main.corerev, c.corerev);
        EXPECT_EQ(w.main.mainrev, "");
        EXPECT_EQ(log().size(), 1u);
    }
}

TEST_F(Receive, ConfigurationRepliesFillTheirMirror) {
    // The 0x26 reply writes the i mirror. The first data byte is the start index, and the
    // following values fill consecutive entries, so this one fills 8 to 15.
    packet(reply(0x26, {8, 1, 2, 3, 4, 5, 6, 7, 0x88}));
    EXPECT_EQ(w.main.updconfCalls, 1);
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(w.main.i[i], i >= 8 && i <= 15 ? (i == 15 ? 0x88 : i - 7) : 0) << i;
    EXPECT_EQ(w.main.u, quorel::ConfigMirror{});
    EXPECT_EQ(w.main.m, quorel::ConfigMirror{});

    // 0x25 writes the u mirror and 0x2C the m mirror, each with the same start-index layout; each
    // reply refreshes once.
    packet(reply(0x25, {0, 9, 8}));
    packet(reply(0x2C, {32, 7}));
    EXPECT_EQ(w.main.u[0], 9);
    EXPECT_EQ(w.main.u[1], 8);
    EXPECT_EQ(w.main.m[32], 7);
    EXPECT_EQ(w.main.updconfCalls, 3);

    // Nothing to write, still a refresh.
    packet(reply(0x25, {4}));
    packet(reply(0x25, {}));
    EXPECT_EQ(w.main.updconfCalls, 5);
}

TEST_F(Receive, ConfigurationEntriesPastTheMirrorEndAreIgnored) {
    // Starting at 30, only entries 30, 31 and 32 exist, so 4, 5 and 6 are dropped.
    packet(reply(0x2C, {30, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(w.main.m[30], 1);
    EXPECT_EQ(w.main.m[31], 2);
    EXPECT_EQ(w.main.m[32], 3);
    EXPECT_EQ(w.main.u, quorel::ConfigMirror{});
    EXPECT_EQ(w.main.i, quorel::ConfigMirror{});
    // A start of 0x7F is past the end, so nothing is written, but the refresh still happens,
    // making two calls.
    packet(reply(0x25, {0x7F, 1, 2}));
    EXPECT_EQ(w.main.u, quorel::ConfigMirror{});
    EXPECT_EQ(w.main.updconfCalls, 2);
}

TEST_F(Receive, GpioInputs) {
    packet(reply(0x24, {0xA5}));
    // The empty reply gives a row but no display call.
    packet(reply(0x24, {})); // no data byte: logged only
    EXPECT_EQ(w.main.gpin, (std::vector<uint8_t>{0xA5}));
    EXPECT_EQ(log().size(), 2u);
}

TEST_F(Receive, EmptyInputDoesNothing) {
    midisr::parsemidimb3(platform::MemoryBlock());
    midisr::parsemidi(platform::MemoryBlock());
    midisr::parsesyscommon(platform::MemoryBlock());
    midisr::sysxdata(platform::MemoryBlock());
    EXPECT_TRUE(log().empty());
    // The fake's initial " " shows that no quarter-frame text was set.
    EXPECT_EQ(w.ports.mtc, " ");
    EXPECT_EQ(midisr::state().sysxlen, 0);
}

} // namespace
