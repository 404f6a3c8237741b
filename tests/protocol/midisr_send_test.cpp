// Messages to the box, byte for byte, and the 7-bit packing both ways.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/midisr.h"
#include "support/fakes.h"

namespace {

using platform::MemoryBlock;
using testsupport::Bytes;
using testsupport::FakeWindows;
using testsupport::hex;
using testsupport::toHex;

// Renders each recorded message as spaced hex, in send order, so a whole list compares in one
// assertion.
std::vector<std::string> sentHex(const FakeWindows& w) {
    std::vector<std::string> out;
    for (const auto& m : w.ports.sent)
        out.push_back(toHex(m));
    return out;
}

// One table row has a name that becomes the test suffix, the calls to make, and the messages
// expected in order. An empty list means nothing may be sent.
struct SendCase {
    const char* name;
    std::function<void()> send;
    std::vector<std::string> expected;
};

class SendTable : public testing::TestWithParam<SendCase> {};

// A fresh FakeWindows starts every count at zero. update is cleared first because setconfig sends
// nothing while it is set, and the while_updating row sets it.
TEST_P(SendTable, SendsExactlyTheseMessages) {
    FakeWindows w;
    midisr::state().update = false;
    GetParam().send();
    EXPECT_EQ(sentHex(w), GetParam().expected);
    // One accessor call per message: nothing keeps the window.
    EXPECT_EQ(w.portsCreated, static_cast<int>(GetParam().expected.size()));
}

// Builds command 0x0A with one data byte at index 5. In the rows that use it, bit 7 of that byte
// moves into a flag byte after it: 0xC5 sends 45 and then flag 01.
MemoryBlock gpoutBlock(uint8_t value) {
    MemoryBlock b(40);
    b[3] = 0x0A;
    b[4] = 1;
    b[5] = value;
    return b;
}

// Rows show messages framed as F0 7E 7F cmd count ... F7, and transport codes as F0 7F 7F 06 code
// F7. A command, start or offset of 0x80 or more sends nothing. setconfig follows its write with
// command 07, and a value of 255 sends nothing while 0x7F goes out. Transport codes 1, 2, 3, 5 and
// 6 map to 01, 09, 02, 04 and 05; other codes send 00.
INSTANTIATE_TEST_SUITE_P(
    Messages, SendTable,
    testing::Values(
        SendCase{"cmd7e_revision", [] { midisr::cmd7e(0x11); }, {"F0 7E 7F 11 00 F7"}},
        SendCase{"cmd7e_reset", [] { midisr::cmd7e(0x03); }, {"F0 7E 7F 03 00 F7"}},
        SendCase{"cmd7e_status_byte", [] { midisr::cmd7e(0x90); }, {}},
        SendCase{"rqconfig", [] { midisr::rqconfig(0x16, 8); }, {"F0 7E 7F 16 01 08 00 F7"}},
        SendCase{
            "rqconfig_start_7F", [] { midisr::rqconfig(0x1C, 0x7F); }, {"F0 7E 7F 1C 01 7F 00 F7"}},
        SendCase{"rqconfig_start_80", [] { midisr::rqconfig(0x15, 0x80); }, {}},
        SendCase{"setconfig",
                 [] { midisr::setconfig(6, 10, 1); },
                 {"F0 7E 7F 06 02 0A 01 00 F7", "F0 7E 7F 07 00 F7"}},
        SendCase{"setconfig_value_7F",
                 [] { midisr::setconfig(0x0C, 32, 0x7F); },
                 {"F0 7E 7F 0C 02 20 7F 00 F7", "F0 7E 7F 07 00 F7"}},
        SendCase{"setconfig_no_row_chosen", [] { midisr::setconfig(5, 3, 255); }, {}},
        SendCase{"setconfig_offset_80", [] { midisr::setconfig(5, 0x80, 1); }, {}},
        SendCase{"setconfig_while_updating",
                 [] {
                     // Set inside the row so that setconfig runs while an update is marked as in
                     // progress.
                     midisr::state().update = true;
                     midisr::setconfig(6, 10, 1);
                 },
                 {}},
        SendCase{"play", [] { midisr::midicmd1(3); }, {"F0 7F 7F 06 02 F7"}},
        SendCase{"stop", [] { midisr::midicmd1(1); }, {"F0 7F 7F 06 01 F7"}},
        SendCase{"pause_ff_rewind",
                 [] {
                     midisr::midicmd1(2);
                     midisr::midicmd1(5);
                     midisr::midicmd1(6);
                 },
                 {"F0 7F 7F 06 09 F7", "F0 7F 7F 06 04 F7", "F0 7F 7F 06 05 F7"}},
        SendCase{"codes_outside_the_table",
                 [] {
                     midisr::midicmd1(4);
                     midisr::midicmd1(19);
                     midisr::midicmd1(-1);
                 },
                 {"F0 7F 7F 06 00 F7", "F0 7F 7F 06 00 F7", "F0 7F 7F 06 00 F7"}},
        SendCase{"locate",
                 [] { midisr::midilocate("01:02:03:04"); },
                 {"F0 7F 7F 06 44 06 01 21 02 03 04 00 F7"}},
        SendCase{"locate_last_frame",
                 [] { midisr::midilocate("23:59:59:24"); },
                 {"F0 7F 7F 06 44 06 01 37 3B 3B 18 00 F7"}},
        SendCase{"locate_empty_text",
                 [] { midisr::midilocate(""); },
                 {"F0 7F 7F 06 44 06 01 20 00 00 00 00 F7"}},
        // Five characters: frames are the last two, seconds lie beyond the end.
        SendCase{"locate_short_text",
                 [] { midisr::midilocate("12:34"); },
                 {"F0 7F 7F 06 44 06 01 2C 22 00 22 00 F7"}},
        // By position, not by colons: "4:" reads 4, "x:" 0, seconds "9", frames ":9" 0.
        SendCase{"locate_fields_by_position",
                 [] { midisr::midilocate("4:x:7:9"); },
                 {"F0 7F 7F 06 44 06 01 24 00 09 00 00 F7"}},
        // The highest hours that fit beside the type bits, and the largest other fields.
        SendCase{"locate_largest_fields",
                 [] { midisr::midilocate("95:99:99:99"); },
                 {"F0 7F 7F 06 44 06 01 7F 63 63 63 00 F7"}},
        SendCase{"gpout_high_bit",
                 [] {
                     MemoryBlock b = gpoutBlock(0xC5);
                     midisr::midi8bit(b);
                 },
                 {"F0 7E 7F 0A 01 45 01 F7"}},
        SendCase{"gpout_low",
                 [] {
                     MemoryBlock b = gpoutBlock(0x05);
                     midisr::midi8bit(b);
                 },
                 {"F0 7E 7F 0A 01 05 00 F7"}},
        SendCase{"packed_short_group",
                 [] {
                     // 0xEE marks bytes the packer must overwrite or leave out. With count 3 the
                     // data lose bit 7 (81 becomes 01, FF becomes 7F). Flag 05 follows: a
                     // three-byte group's first byte owns bit 2, so the first and third bytes set
                     // bits 2 and 0. F7 ends the message before the 0xEE tail.
                     MemoryBlock b(40);
                     for (std::size_t i = 0; i < 40; ++i)
                         b[i] = 0xEE; // whatever the caller left is overwritten or cut
                     b[3] = 0x0A;
                     b[4] = 3;
                     b[5] = 0x81;
                     b[6] = 0x02;
                     b[7] = 0xFF;
                     midisr::midi8bit(b);
                 },
                 {"F0 7E 7F 0A 03 01 02 7F 05 F7"}},
        SendCase{"end_of_firmware",
                 [] {
                     // A count of 0 sends only the header and F7.
                     MemoryBlock b(40);
                     b[3] = 0x04;
                     midisr::midi8bit(b);
                 },
                 {"F0 7E 7F 04 00 F7"}}),
    [](const testing::TestParamInfo<SendCase>& i) { return std::string(i.param.name); });

// A locate whose hours do not fit a data byte beside the type bits is not sent, and the
// user is told why; masking it would locate the machine somewhere else without a word.
TEST(Midilocate, FieldsThatDoNotFitAreNotSent) {
    const struct {
        const char* text;
        bool sent;
    } cases[] = {{"95:00:00:00", true}, {"96:00:00:00", false}, {"99:59:59:24", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeWindows w;
        testsupport::FakeDesktop desktop;
        midisr::midilocate(c.text);
        EXPECT_EQ(w.ports.sent.size(), c.sent ? 1u : 0u);
        // The message quotes the whole text and its first two characters as the hours.
        const std::string told = std::string("Locate to ") + c.text + " not sent: hours " +
                                 std::string(c.text, 2) +
                                 " do not fit the MIDI locate message (at most 95).";
        EXPECT_EQ(desktop.messages,
                  c.sent ? std::vector<std::string>{} : std::vector<std::string>{told});
    }
}

// Builds a caller's 40-byte block holding data at 5 + j + j div 7, packs and sends it.
Bytes packAndSend(FakeWindows& w, uint8_t cmd, const Bytes& data) {
    // The block size matches the largest message, 6 + 29 + 5 = 40 bytes.
    MemoryBlock b(40);
    b[3] = cmd;
    b[4] = static_cast<uint8_t>(data.size());
    for (std::size_t j = 0; j < data.size(); ++j)
        b[5 + j + j / 7] = data[j];
    const std::size_t before = w.ports.sent.size();
    midisr::midi8bit(b);
    // An empty result stands for "not sent", which callers check with ASSERT_FALSE(sent.empty()).
    if (w.ports.sent.size() != before + 1) return {};
    // The block afterwards holds exactly the bytes sent, so midi8bit rewrites and shortens the
    // caller's block in place.
    EXPECT_EQ(Bytes(b.bytes().begin(), b.bytes().end()), w.ports.sent.back());
    return w.ports.sent.back();
}

// The length is 6 + n + ceil(n / 7): n = 29 gives 40. Group k holding r bytes has its flag at 5 +
// 8k + r. For n = 8 that makes groups of 7 and 1, with flags at 12 and 14.
TEST(Midi8bit, LengthsAndPlacesOfFlagsAndEnd) {
    struct Case {
        int n;
        std::size_t length;
        std::vector<std::size_t> flags;
    };
    const Case cases[] = {{0, 6, {}},
                          {1, 8, {6}},
                          {7, 14, {12}},
                          {8, 16, {12, 14}},
                          {28, 38, {12, 20, 28, 36}},
                          {29, 40, {12, 20, 28, 36, 38}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        FakeWindows w;
        // Every data byte has bit 7 set, so every flag bit in use is 1.
        const Bytes sent = packAndSend(w, 0x04, Bytes(static_cast<std::size_t>(c.n), 0xAA));
        ASSERT_EQ(sent.size(), c.length);
        EXPECT_EQ(toHex(Bytes(sent.begin(), sent.begin() + 5)),
                  toHex(Bytes{0xF0, 0x7E, 0x7F, 0x04, static_cast<uint8_t>(c.n)}));
        EXPECT_EQ(sent.back(), 0xF7);
        // Every byte between the count and F7, data or flag, must be below 0x80 to be a MIDI data
        // byte.
        for (std::size_t i = 5; i + 1 < sent.size(); ++i)
            EXPECT_LT(sent[i], 0x80) << "index " << i;
        int left = c.n;
        for (std::size_t f : c.flags) {
            // The group size for each flag in turn; an all-ones flag for r bytes is (1 << r) - 1,
            // 0x7F for a full group.
            const int r = left >= 7 ? 7 : left;
            EXPECT_EQ(sent[f], (1u << r) - 1) << "flag at " << f;
            left -= r;
        }
    }
}

TEST(Midi8bit, FlagBitsRunFromTheFirstByteDown) {
    FakeWindows w;
    // Nine bytes form a group of 7 and a group of 2, giving 6 + 9 + 2 = 17 bytes. In the first
    // group, byte 0 owns bit 6, so 80 00 80 00 80 00 80 sets bits 6, 4, 2 and 0.
    const Bytes sent = packAndSend(w, 0x04, hex("80 00 80 00 80 00 80 7F 81"));
    ASSERT_EQ(sent.size(), 17u);
    EXPECT_EQ(sent[12], 0x55); // bytes 0, 2, 4, 6 of the full group
    EXPECT_EQ(sent[15], 0x01); // a two-byte group: its last byte owns bit 0
    EXPECT_EQ(toHex(sent), "F0 7E 7F 04 09 00 00 00 00 00 00 00 55 7F 01 01 F7");
}

TEST(Midi8bit, BlockTooShortForItsCountIsNeitherWrittenNorSent) {
    // Each of these counts needs more than 40 bytes: 30 already needs 6 + 30 + 5 = 41. Counts of
    // 0x80 and above are also not 7-bit. The block must come back unchanged.
    for (uint8_t n : {uint8_t{30}, uint8_t{34}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
        SCOPED_TRACE(n);
        FakeWindows w;
        MemoryBlock b(40);
        b[3] = 0x04;
        b[4] = n;
        const MemoryBlock before = b;
        midisr::midi8bit(b);
        EXPECT_TRUE(w.ports.sent.empty());
        EXPECT_EQ(b, before);
    }
    FakeWindows w;
    // A four-byte block has no count byte at index 4, and nothing is sent.
    MemoryBlock tiny(4);
    midisr::midi8bit(tiny);
    EXPECT_TRUE(w.ports.sent.empty());
}

TEST(Midi8bit, AnswersWhetherThePortsWindowSentIt) {
    // midi8bitsent reports whether the ports window accepted the message. With sendsGo false the
    // fake refuses it but still records it.
    FakeWindows w;
    MemoryBlock b = gpoutBlock(0x80);
    EXPECT_TRUE(midisr::midi8bitsent(b));
    w.ports.sendsGo = false;
    MemoryBlock c = gpoutBlock(0x80);
    EXPECT_FALSE(midisr::midi8bitsent(c));
    EXPECT_EQ(w.ports.sent.size(), 2u); // a refused message still reached outlong
}

// Round trips every count from 0 to 29 over four byte patterns; alternating 0x80 and 0x7F flips
// every flag bit in turn. m72h8 unpacks in place, keeps the block length, and lays the data out
// contiguously from index 5.
TEST(Packing, UnpackingRestoresEveryDataByte) {
    for (int n = 0; n <= 29; ++n) {
        for (int variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE(testing::Message() << "n " << n << " variant " << variant);
            Bytes data(static_cast<std::size_t>(n));
            for (int j = 0; j < n; ++j) {
                const unsigned patterns[4] = {
                    static_cast<unsigned>(j * 37 + n), static_cast<unsigned>(0xFF - j),
                    j % 2 ? 0x80u : 0x7Fu, static_cast<unsigned>((j * 101 + 13) ^ (n << 3))};
                data[static_cast<std::size_t>(j)] = static_cast<uint8_t>(patterns[variant]);
            }
            FakeWindows w;
            const Bytes sent = packAndSend(w, 0x25, data);
            ASSERT_FALSE(sent.empty());
            // A fresh block built from the sent bytes, so the unpacking cannot reuse packAndSend's
            // buffer.
            MemoryBlock received{std::span<const uint8_t>(sent)};
            midisr::m72h8(received);
            ASSERT_EQ(received.size(), sent.size());
            EXPECT_EQ(Bytes(received.bytes().begin() + 5, received.bytes().begin() + 5 + n), data);
        }
    }
}

TEST(Packing, TruncatedReplyUnpacksOnlyItsCompleteGroups) {
    // n announces 20 bytes (groups of 7, 7 and 6) but the message stops after the second
    // group's flag: the third group's bytes are not there.
    Bytes data(20);
    for (std::size_t j = 0; j < data.size(); ++j)
        data[j] = static_cast<uint8_t>(0x80 | j);
    FakeWindows w;
    const Bytes full = packAndSend(w, 0x26, data);
    // 20 data bytes pack into 6 + 20 + 3 = 29 bytes, with group flags at 12, 20 and 27 and F7 at
    // 28.
    ASSERT_EQ(full.size(), 29u);
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
        SCOPED_TRACE(cut);
        // An exact-size heap copy, so ASan sees any access past the end.
        MemoryBlock block{std::span<const uint8_t>(full.data(), cut)};
        midisr::m72h8(block);
        ASSERT_EQ(block.size(), cut);
        // A group counts as complete only when the cut keeps its flag index: cut 21 keeps index
        // 20, so two groups.
        const std::size_t groupsComplete = cut > 27 ? 3 : cut > 20 ? 2 : cut > 12 ? 1 : 0;
        // The cap of 20 is there because the third group holds 6 bytes, not 7.
        std::size_t restored = std::min<std::size_t>(groupsComplete * 7, 20);
        for (std::size_t j = 0; j < restored; ++j)
            EXPECT_EQ(block[5 + j], data[j]) << "data byte " << j;
        // What lies behind the restored bytes is what arrived, untouched.
        for (std::size_t i = 5 + restored + groupsComplete; i < cut; ++i)
            EXPECT_EQ(block[i], full[i]) << "index " << i;
    }
}

TEST(Packing, GroupHelpersRefuseRangesOutsideTheBlock) {
    MemoryBlock b{0x81, 0x82, 0x83};
    const MemoryBlock before = b;
    midisr::h82m7(b, 0, 3); // flag would land at index 3
    midisr::h82m7(b, -1, 2);
    midisr::m7h8(b, 3, 0, 0); // flag at index 3
    midisr::m7h8(b, 2, 0, 2); // would write index 3
    midisr::m7h8(b, 8, 0, 0);
    EXPECT_EQ(b, before);
    // Packing 81 82 from index 0 clears bit 7 of both bytes and writes flag 03 at index 2. m7h8
    // with flag index 2 then restores 81 82 and leaves the flag byte in place.
    midisr::h82m7(b, 0, 2);
    EXPECT_EQ(toHex(b.bytes()), "01 02 03");
    midisr::m7h8(b, 2, 0, 0);
    EXPECT_EQ(toHex(b.bytes()), "81 82 03");
}

TEST(P2midi, TrackBitmapFromNinePinArray) {
    struct Case {
        const char* source; // indexes 2 to 10
        const char* bitmap; // destination indexes 6 to 15
    };
    const Case cases[] = {
        {"17 00 00 00 00 00 00 00 00", "1D 00 00 00 00 00 00 00 00 00"},
        {"17 03 00 00 00 00 00 00 00", "7D 00 00 00 00 00 00 00 00 00"},
        {"FF FF FF FF FF FF FF FF FF", "7D 7F 7F 7F 7F 7F 7F 7F 7F 1F"},
        {"00 00 00 00 00 00 00 00 80", "00 00 00 00 00 00 00 00 00 00"},
        // Bits 3, 5, 6, 7 of index 2 are not carried.
        {"E8 00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00 00 00"},
        // Track 3 (index 3 bit 2) is the first of the stream; track 9 (index 4 bit 0) ends byte 7.
        {"00 04 01 00 00 00 00 00 00", "00 41 00 00 00 00 00 00 00 00"},
        // Track 24 (index 5 bit 7) opens byte 10; track 63 (index 10 bit 6) closes byte 15.
        {"00 00 00 80 00 00 00 00 40", "00 00 00 00 01 00 00 00 00 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        MemoryBlock source(11);
        const Bytes s = hex(c.source);
        for (std::size_t i = 0; i < s.size(); ++i)
            source[2 + i] = s[i];
        // Nonzero command bytes show that only indexes 2 to 10 feed the bitmap.
        source[0] = 0x5F; // command bytes are not read
        source[1] = 0xFF;
        const MemoryBlock sourceBefore = source;
        MemoryBlock dest(18);
        // The 0xAB fill exposes any write outside destination indexes 6 to 15.
        for (std::size_t i = 0; i < dest.size(); ++i)
            dest[i] = 0xAB;
        midisr::p2midi(source, dest);
        // Every destination byte stays within 7 bits: all-ones input gives at most 7F, and bit 7
        // of index 10 is not carried.
        EXPECT_EQ(toHex(dest.bytes().subspan(6, 10)), c.bitmap);
        EXPECT_EQ(toHex(dest.bytes().subspan(0, 6)), "AB AB AB AB AB AB");
        EXPECT_EQ(toHex(dest.bytes().subspan(16)), "AB AB");
        EXPECT_EQ(source, sourceBefore);
    }
}

TEST(P2midi, ShortBlocksAreLeftAlone) {
    // A source below 11 bytes or a destination below 16 bytes is too short for the copy, so the
    // zeroed destinations must stay zero.
    MemoryBlock shortSource(10), source(11), shortDest(15), dest(16);
    for (std::size_t i = 0; i < 10; ++i)
        shortSource[i] = source[i] = 0xFF;
    midisr::p2midi(shortSource, dest);
    midisr::p2midi(source, shortDest);
    EXPECT_EQ(dest, MemoryBlock(16));
    EXPECT_EQ(shortDest, MemoryBlock(15));
}

} // namespace
