/*
 * Checks how recpanel turns its ten-byte record bitmap, reccmd, into outgoing commands and
 * tallies, and takes incoming ones back into it. Byte 0 holds the record-select keys' bits and
 * bytes 1 to 3 hold tracks 1 to 24, as lamps() reads them. newcmd marks a local change not yet
 * sent; buildcmd and buildmidicmd clear it, and incoming tallies are dropped while it is set.
 * Panel lays the panel out at design size, then resets midisr's shared state.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "controls/kelkey.h"
#include "controls/recpanel.h"
#include "protocol/midisr.h"
#include "support/fakes.h"

using testsupport::hex;
using testsupport::toHex;

namespace {

struct Panel {
    Panel() {
        p.setGeometry(4, 26, 220, 116);
        p.Event_Open();
        midisr::reset();
    }
    void fill(const std::string& bytes) {
        const auto b = hex(bytes);
        // The string must hold at most ten bytes, the bitmap's length.
        std::copy(b.begin(), b.end(), p.reccmd.begin());
    }
    std::string bitmap() const { return toHex(p.reccmd); }
    std::string text(const std::string& s) const {
        return toHex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    // The lamps of the track and record-select keys, as the bitmap bits they show.
    std::string lamps() const {
        // Bit 7 of byte 0 has no lamp, so comparing lamps against the bitmap holds only where that
        // bit is clear, as in each bitmap these tests compare.
        std::array<uint8_t, 4> v{};
        for (int k = 0; k < 7; ++k)
            if (p.areck[k]->lit) v[0] |= static_cast<uint8_t>(1u << k);
        for (int i = 0; i < 24; ++i)
            if (p.kelk[i]->lit) v[1 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        return toHex(v);
    }
    int redraws() const {
        int n = 0;
        for (kelkey* k : p.kelk)
            n += k->redrawCount();
        for (kelkey* k : p.areck)
            n += k->redrawCount();
        return n;
    }
    recpanel p;
};

} // namespace

TEST(RecCmds, RecordCommandFromBytesZeroToThree) {
    struct Case {
        const char* bitmap;
        const char* command;
    } cases[] = {
        {"00 00 00 00 00 00 00 00 00 00", "44 30 00 00 00 00 74"},
        {"FF FF FF FF FF FF FF FF FF 00", "44 30 FF FF FF FF 70"},
        {"10 01 00 00 00 00 00 00 00 00", "44 30 10 01 00 00 85"}, // "V" and track 1
        {"01 02 03 04 AA BB CC DD EE FF", "44 30 01 02 03 04 7E"}, // later bytes not carried
    };
    // Each row's last byte is the low byte of the sum of the six before it: 44 + 30 + 10 + 01 =
    // 85, and 44 + 30 + 4 * FF = 470 keeps 70.
    for (const Case& c : cases) {
        Panel t;
        t.fill(c.bitmap);
        t.p.newcmd = true;
        EXPECT_EQ(t.text(t.p.buildcmd()), c.command) << c.bitmap;
        EXPECT_FALSE(t.p.newcmd);
        EXPECT_EQ(t.bitmap(), c.bitmap);
    }
}

TEST(RecCmds, TallyCarriesTheNamedStretch) {
    struct Case {
        uint8_t q;
        const char* tally;
    } cases[] = {
        {0x04, "74 30 01 02 03 04"},
        {0x12, "72 30 02 03"},
        {0x00, "70 30"},
        {0x0A, "7A 30 01 02 03 04 05 06 07 08 09 0A"},
        // Stretches reaching past the tenth byte carry what is there and count it.
        {0x0F, "7A 30 01 02 03 04 05 06 07 08 09 0A"},
        {0x85, "72 30 09 0A"},
        {0x9F, "71 30 0A"},
        {0xA3, "70 30"},
        {0xFF, "70 30"},
    };
    Panel t;
    t.fill("01 02 03 04 05 06 07 08 09 0A");
    t.p.newcmd = true;
    // q's high nibble names the first bitmap byte and its low nibble the count. The header's low
    // nibble gives the bytes actually carried, so 0x85 starts at byte 8 and carries only 09 0A, as
    // 72.
    for (const Case& c : cases) {
        EXPECT_EQ(t.text(t.p.buildrectally(c.q)), c.tally) << int(c.q);
        EXPECT_EQ(t.bitmap(), "01 02 03 04 05 06 07 08 09 0A");
        EXPECT_TRUE(t.p.newcmd);
    }
}

TEST(RecCmds, RecordCommandTakenIn) {
    struct Case {
        const char* msg;
        const char* bitmap;
    } cases[] = {
        // A1 to A4 and track 1; the rest keeps its values.
        {"42 30 0F 01", "0F 01 33 33 33 33 33 33 33 33"},
        {"40 30", "33 33 33 33 33 33 33 33 33 33"},
        // Counts above the bitmap fill it and stop; a short message gives what it holds.
        {"4F 30 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "01 02 03 04 05 06 07 08 09 0A"},
        {"4F 30 01 02", "01 02 33 33 33 33 33 33 33 33"},
        {"45", "33 33 33 33 33 33 33 33 33 33"},
        {"", "33 33 33 33 33 33 33 33 33 33"},
    };
    for (const Case& c : cases) {
        Panel t;
        t.fill("33 33 33 33 33 33 33 33 33 33");
        t.p.newcmd = true; // not looked at
        const auto msg = hex(c.msg);
        // A 4n header copies n bytes after the two-byte header into the bitmap's start, capped at
        // ten and at what the message holds; anything shorter than the header changes nothing.
        t.p.parsereccmd(msg);
        EXPECT_EQ(t.bitmap(), c.bitmap) << c.msg;
        EXPECT_EQ(t.lamps(), t.bitmap().substr(0, 11)) << c.msg; // lamps refreshed
        EXPECT_TRUE(t.p.newcmd);
    }
}

TEST(RecCmds, TallyIgnoredWhileALocalChangeIsPending) {
    Panel t;
    // Track key 0 sets bit 0 of byte 1 and newcmd, so the tally that follows is dropped.
    t.p.kelk_MouseDown(0, 1, 1); // track 1
    ASSERT_TRUE(t.p.newcmd);
    const auto tally = hex("74 30 10 00 02 00");
    t.p.parserectally(tally);
    EXPECT_EQ(t.bitmap(), "00 01 00 00 00 00 00 00 00 00");
    EXPECT_EQ(t.lamps(), "00 01 00 00");

    // Once buildcmd clears newcmd the same tally lands, overwriting the local track-1 bit with its
    // own 00.
    t.p.buildcmd();
    t.p.parserectally(tally);
    EXPECT_EQ(t.bitmap(), "10 00 02 00 00 00 00 00 00 00");
    EXPECT_EQ(t.lamps(), "10 00 02 00");
}

TEST(RecCmds, TallyRedrawsOnlyWhenSomethingChanged) {
    Panel t;
    t.fill("10 01 00 00 00 00 00 00 00 00");
    // updrectally first brings the lamps in line with the bitmap, so the counted redraws come only
    // from the tally.
    t.p.updrectally();
    const int before = t.redraws();
    t.p.parserectally(hex("74 30 10 01 00 00"));
    EXPECT_EQ(t.redraws(), before);

    t.p.parserectally(hex("74 30 10 03 00 00"));
    EXPECT_EQ(t.bitmap(), "10 03 00 00 00 00 00 00 00 00");
    EXPECT_EQ(t.lamps(), "10 03 00 00");
    EXPECT_EQ(t.redraws(), before + 1); // only track 2's lamp changed
}

TEST(RecCmds, TallyBeyondTheBitmapOrTheMessage) {
    Panel t;
    auto msg = hex("7F 30");
    for (int i = 0; i < 20; ++i)
        msg.push_back(static_cast<uint8_t>(0x40 + i));
    t.p.parserectally(msg);
    EXPECT_EQ(t.bitmap(), "40 41 42 43 44 45 46 47 48 49");

    Panel s;
    // A received tally writes from byte 0; 78 asks for eight bytes but the message holds one, so
    // only byte 0 changes.
    s.p.parserectally(hex("78 30 05"));
    EXPECT_EQ(s.bitmap(), "05 00 00 00 00 00 00 00 00 00");
    s.p.parserectally(hex("78"));
    s.p.parserectally({});
    EXPECT_EQ(s.bitmap(), "05 00 00 00 00 00 00 00 00 00");
}

TEST(RecCmds, SetreccmdCopiesAtMostNineBytes) {
    std::array<uint8_t, 12> src{};
    std::iota(src.begin(), src.end(), uint8_t{0x30});
    struct Case {
        int n;
        std::size_t srclen;
        const char* bitmap;
    } cases[] = {
        {12, 12, "30 31 32 33 34 35 36 37 38 55"},
        {10, 12, "30 31 32 33 34 35 36 37 38 55"},
        {3, 12, "30 31 32 55 55 55 55 55 55 55"},
        {0, 12, "55 55 55 55 55 55 55 55 55 55"},
        {-4, 12, "55 55 55 55 55 55 55 55 55 55"},
        // A source shorter than the count gives what it holds.
        {9, 2, "30 31 55 55 55 55 55 55 55 55"},
    };
    for (const Case& c : cases) {
        Panel t;
        t.fill("55 55 55 55 55 55 55 55 55 55");
        t.p.newcmd = true;
        // The copy length is the least of n, nine and the source length. An n of zero or below
        // copies nothing, and byte 9 keeps its 55 in every case.
        t.p.setreccmd(std::span(src.data(), c.srclen), c.n);
        EXPECT_EQ(t.bitmap(), c.bitmap) << c.n;
        EXPECT_EQ(t.lamps(), t.bitmap().substr(0, 11)) << c.n;
        EXPECT_TRUE(t.p.newcmd);
    }
}

TEST(RecCmds, MmcForms) {
    struct Case {
        const char* bitmap;
        const char* mmc; // the ten bytes of the MMC track bitmap
    } cases[] = {
        {"00 00 00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00 00 00"},
        // "V", A3, A1, A2 and tracks 1 and 2.
        {"17 03 00 00 00 00 00 00 00 00", "7D 00 00 00 00 00 00 00 00 00"},
        // Arm All: track 64 and the bits without an MMC place are dropped.
        {"FF FF FF FF FF FF FF FF FF 00", "7D 7F 7F 7F 7F 7F 7F 7F 7F 1F"},
        // Track 3 and track 10; byte 9 (tracks 65 to 72) is not carried.
        {"00 04 02 00 00 00 00 00 00 FF", "00 01 01 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        Panel t;
        t.fill(c.bitmap);
        t.p.newcmd = true;
        // Both builds store their block in midimb, and neither touches the bitmap; the tally
        // leaves newcmd set while the command clears it. With all bits set, each MMC byte stays at
        // or below 7F.
        const platform::MemoryBlock tally = t.p.buildmiditally();
        EXPECT_EQ(toHex(tally.bytes()), std::string("F0 7F 7F 07 4F 0A ") + c.mmc + " F7");
        EXPECT_TRUE(t.p.newcmd);
        ASSERT_TRUE(t.p.midimb.has_value());
        EXPECT_EQ(*t.p.midimb, tally);

        const platform::MemoryBlock cmd = t.p.buildmidicmd();
        EXPECT_EQ(toHex(cmd.bytes()), std::string("F0 7F 7F 06 40 0C 4F 0A ") + c.mmc + " F7");
        EXPECT_FALSE(t.p.newcmd);
        EXPECT_EQ(*t.p.midimb, cmd);
        EXPECT_EQ(t.bitmap(), c.bitmap);
    }
}
