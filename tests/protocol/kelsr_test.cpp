// Timecode text and frame arithmetic, BCD, the 9-pin checksum, bit arrays, hex text and the
// file choosers.

#include <gtest/gtest.h>

#include <QFile>
#include <array>
#include <cstdint>
#include <string>

#include "protocol/kelsr.h"
#include "support/fakes.h"

namespace {

using testsupport::hex;
using testsupport::toHex;

// Turns spaced hex text such as "20 04" into a std::string of raw bytes, the form that the kelsr
// byte helpers take and return.
std::string bytesOf(const std::string& hexText) {
    const auto b = hex(hexText);
    return std::string(b.begin(), b.end());
}

// Reads the string's chars as unsigned bytes, so a value above 0x7F prints as two hex digits and
// compares cleanly against the expected text.
std::string hexOf(const std::string& s) {
    return toHex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Standard 0 counts 25 frames a second (1500 a minute, 90000 an hour, 2160000 a day) and standard
// 1 counts 30 (108000 an hour, 2592000 a day). The rows check three things. Counts wrap into one
// day both ways. Fractions go down to the frame below, so 12.9 gives frame 12 and -0.5 lands on
// the last frame like -1. NaN, infinity and any standard other than 0 or 1 give all zeros.
TEST(Timecode, FramesToText) {
    struct Case {
        double frames;
        int32_t standard;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "00:00:00:00"},
        {0, 1, "00:00:00:00"},
        {1 * 90000 + 2 * 1500 + 3 * 25 + 4, 0, "01:02:03:04"},
        {1 * 108000 + 2 * 1800 + 3 * 30 + 4, 1, "01:02:03:04"},
        {-1, 0, "23:59:59:24"},
        {-1, 1, "23:59:59:29"},
        {2160000, 0, "00:00:00:00"},
        {2160001, 0, "00:00:00:01"},
        {-2160000, 0, "00:00:00:00"},
        {2159999, 0, "23:59:59:24"},
        {2592000 * 3 + 30, 1, "00:00:01:00"},
        {12.9, 0, "00:00:00:12"},
        {-0.5, 0, "23:59:59:24"},
        // Far beyond the 32-bit range and below minus a day: still a time of day.
        {2160000.0 * 1e6 + 1, 0, "00:00:00:01"},
        {-2160001, 0, "23:59:59:24"},
        {2160000.0 * 1e9 + 25, 0, "00:00:01:00"},
        {std::numeric_limits<double>::quiet_NaN(), 0, "00:00:00:00"},
        {std::numeric_limits<double>::infinity(), 1, "00:00:00:00"},
        {12345, 2, "00:00:00:00"},
        {12345, -1, "00:00:00:00"},
    };
    // The streamed count and standard name the failing row, because the table itself carries no
    // labels.
    for (const Case& c : cases)
        EXPECT_EQ(kelsr::frms2str(c.frames, c.standard), c.text)
            << c.frames << " at standard " << c.standard;
}

// A leading zero is added only to one-character text: 123 keeps three digits, and -5 is already
// two characters wide.
TEST(Timecode, I2sPadsOnlyOneCharacter) {
    EXPECT_EQ(kelsr::i2s(5), "05");
    EXPECT_EQ(kelsr::i2s(0), "00");
    EXPECT_EQ(kelsr::i2s(12), "12");
    EXPECT_EQ(kelsr::i2s(123), "123");
    EXPECT_EQ(kelsr::i2s(-5), "-5");
}

// In these rows hours come from the first number and frames from the last, so "7" counts as 7
// hours and 7 frames and "12:34" as 12 hours, 34 minutes and 34 frames. Fields are not
// range-checked, so 99 minutes stays 99 * 1500. Letters count as zero, and standard 2 gives 0.
TEST(Timecode, TextToFrames) {
    struct Case {
        const char* text;
        int32_t standard;
        int32_t frames;
    };
    const Case cases[] = {
        {"01:02:03:04", 0, 1 * 90000 + 2 * 1500 + 3 * 25 + 4},
        {"01:02:03:04", 1, 1 * 108000 + 2 * 1800 + 3 * 30 + 4},
        {"01:02:03:04", 2, 0},
        {"", 0, 0},
        {"12:34", 0, 12 * 90000 + 34 * 1500 + 34},
        {"00:99:00:00", 0, 99 * 1500},
        {"99:99:99:99", 1, 99 * 108000 + 99 * 1800 + 99 * 30 + 99},
        {"4:::::::5:", 0, 4 * 90000 + 5},
        {"ab:cd:ef:gh", 0, 0},
        {"7", 0, 7 * 90000 + 7},
        {"00:00:00:00:15", 0, 15},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kelsr::str2frms(c.text, c.standard), c.frames) << '"' << c.text << '"';
}

// Each step goes through the frame count, so midnight wraps to the first or last frame of that
// standard. An out-of-range field is carried first: 00:00:00:25 at 25 fps is 00:00:01:00, and one
// step on is 00:00:01:01.
TEST(Timecode, StepsWrapAtMidnightAndNormalise) {
    EXPECT_EQ(kelsr::inctcstr("23:59:59:24", 0), "00:00:00:00");
    EXPECT_EQ(kelsr::inctcstr("23:59:59:29", 1), "00:00:00:00");
    EXPECT_EQ(kelsr::inctcstr("00:00:59:29", 1), "00:01:00:00");
    EXPECT_EQ(kelsr::dectcstr("00:00:00:00", 1), "23:59:59:29");
    EXPECT_EQ(kelsr::dectcstr("00:00:00:00", 0), "23:59:59:24");
    EXPECT_EQ(kelsr::dectcstr("01:00:00:00", 0), "00:59:59:24");
    EXPECT_EQ(kelsr::inctcstr("00:00:00:25", 0), "00:00:01:01");
}

// One or two decimal digits pack into one byte, a nibble each. A lone digit, or a digit followed
// by a non-digit, becomes the low nibble: "7x" gives 0x07.
TEST(Bcd, TimeBytesAndText) {
    EXPECT_EQ(hexOf(kelsr::bcdchr("59")), "59");
    EXPECT_EQ(hexOf(kelsr::bcdchr("0")), "00");
    EXPECT_EQ(hexOf(kelsr::bcdchr("7x")), "07");
    EXPECT_EQ(hexOf(kelsr::bcdchr("")), "00");
    EXPECT_EQ(hexOf(kelsr::bcdchr("99")), "99");
    // The four fields are appended after the existing bytes in reverse order, frames first and
    // hours last, so "01:23:45:12" adds 12 45 23 01.
    EXPECT_EQ(hexOf(kelsr::appendtcstr(bytesOf("20 04"), "01:23:45:12")), "20 04 12 45 23 01");
    EXPECT_EQ(hexOf(kelsr::appendtcstr("", "")), "00 00 00 00");
    EXPECT_EQ(kelsr::bcd2text(0x59), "59");
    EXPECT_EQ(kelsr::bcd2text(0x00), "00");
    EXPECT_EQ(kelsr::bcd2text(0x3A), "3:");
    EXPECT_EQ(kelsr::bcd2text(0xFF), "??");
}

// The low nibble of the first byte gives the number of data bytes. Those bytes are summed with the
// two command bytes modulo 256, and the result is appended. For 24 31 FF FF FF FF the sum is 0x55
// + 4 * 0xFF = 0x451, so 0x51 is appended.
TEST(Checksum, SumsCommandBytesAndAnnouncedData) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"20 01", "20 01 21"},
        {"44 30 01 02 03 04", "44 30 01 02 03 04 7E"},
        {"24 31 FF FF FF FF", "24 31 FF FF FF FF 51"},
        // Bytes after the announced data are not summed.
        {"20 01 55 66", "20 01 55 66 21"},
        // A text shorter than it announces is summed over what it holds.
        {"4F 01 02", "4F 01 02 52"},
        {"00", "00 00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hexOf(kelsr::appendsum(bytesOf(c.in))), c.out) << c.in;
    // An empty string still gets a sum byte of 00.
    EXPECT_EQ(hexOf(kelsr::appendsum("")), "00");
}

TEST(BitArray, MasksAndToggles) {
    // The mask is 1 << n for n from 0 to 7, and 0 for any other n tried.
    EXPECT_EQ(kelsr::getbit(0), 1);
    EXPECT_EQ(kelsr::getbit(7), 128);
    EXPECT_EQ(kelsr::getbit(8), 0);
    EXPECT_EQ(kelsr::getbit(-1), 0);

    std::array<uint8_t, 10> bits{};
    // Bit n is bit n % 8 of byte n / 8: bit 9 is mask 0x02 of bits[1], and bit 79 is mask 0x80 of
    // bits[9].
    bits[1] = 0x02;
    EXPECT_TRUE(kelsr::isbitset(bits, 9));
    EXPECT_FALSE(kelsr::isbitset(bits, 8));
    EXPECT_FALSE(kelsr::isbitset(bits, 1));

    const auto before = bits;
    // xorbit returns the bit's new state, so a second toggle returns false and restores the array.
    EXPECT_TRUE(kelsr::xorbit(bits, 79));
    EXPECT_EQ(bits[9], 0x80);
    EXPECT_FALSE(kelsr::xorbit(bits, 79));
    EXPECT_EQ(bits, before);
    EXPECT_FALSE(kelsr::xorbit(bits, 9));
    EXPECT_EQ(bits[1], 0x00);
}

// Bit numbers from 16 up and negative ones answer false and leave both 0xFF bytes as they were. An
// empty span answers false even for bit 0.
TEST(BitArray, BitNumbersOutsideTheArrayAreNeverTouched) {
    std::array<uint8_t, 2> bits{0xFF, 0xFF};
    for (int32_t n : {16, 17, 1000, -1, -8}) {
        EXPECT_FALSE(kelsr::isbitset(bits, n)) << n;
        EXPECT_FALSE(kelsr::xorbit(bits, n)) << n;
    }
    EXPECT_EQ(bits[0], 0xFF);
    EXPECT_EQ(bits[1], 0xFF);
    EXPECT_FALSE(kelsr::isbitset(std::span<const uint8_t>(), 0));
}

// Of the codes tried, only 1 to 6, 11, 18 and 19 have captions; 7, 0 and -3 give empty text.
TEST(Captions, TransportCodes) {
    const std::pair<int32_t, const char*> cases[] = {
        {1, "[]"},    {2, "||"},  {3, ">"},    {4, "<"}, {5, ">>"}, {6, "<<"},
        {11, "Goto"}, {18, "On"}, {19, "Off"}, {7, ""},  {0, ""},   {-3, ""}};
    for (const auto& [code, caption] : cases)
        EXPECT_EQ(kelsr::cmd2caption(code), caption) << code;
}

TEST(HexText, BytesAndBuffers) {
    // Digits are uppercase and always two wide.
    EXPECT_EQ(kelsr::byte2hex(10), "0A");
    EXPECT_EQ(kelsr::byte2hex(0), "00");
    EXPECT_EQ(kelsr::byte2hex(255), "FF");
    const platform::MemoryBlock block{0xF0, 0x7E, 0x7F};
    // A space follows every byte, the last one included. A zero or negative count gives empty
    // text.
    EXPECT_EQ(kelsr::mb2hex(block, 3), "F0 7E 7F ");
    EXPECT_EQ(kelsr::mb2hex(block, 2), "F0 7E ");
    EXPECT_EQ(kelsr::mb2hex(block, 0), "");
    EXPECT_EQ(kelsr::mb2hex(block, -4), "");
    // A count beyond the buffer stops at its end.
    EXPECT_EQ(kelsr::mb2hex(block, 100), "F0 7E 7F ");
    EXPECT_EQ(kelsr::mb2hex(platform::MemoryBlock(), 5), "");
}

TEST(Choosers, FirmwareFile) {
    testsupport::FakeDesktop desktop;
    // The fake answers choosers in order: a path first, then cancellation as nullopt. Both calls
    // are recorded, and a chosen binary is only returned, never opened.
    desktop.answers = {std::string("/data/fw.bin"), std::nullopt};
    EXPECT_EQ(kelsr::openbinfile(), std::optional<std::string>("/data/fw.bin"));
    EXPECT_EQ(kelsr::openbinfile(), std::nullopt);
    ASSERT_EQ(desktop.choosers.size(), 2u);
    const auto& r = desktop.choosers[0];
    EXPECT_EQ(r.title, "Select a Bin file");
    EXPECT_EQ(r.startFolder, platform::documentsFolder());
    EXPECT_EQ(r.typeName, "binary");
    EXPECT_EQ(r.extension, "bin");
    EXPECT_TRUE(desktop.opened.empty());
}

TEST(Choosers, ManualIsOpenedOnlyWhenChosenAndPresent) {
    // Choosers open in this temporary program folder, which the test checks as the start folder.
    testsupport::TempProgramFolder folder;
    const std::string manual = folder.file("manual.pdf");
    {
        QFile f(QString::fromStdString(manual));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4\n");
    }
    testsupport::FakeDesktop desktop;
    // There are three answers: an existing file, a path that does not exist and cancellation. Only
    // the first is opened, and the missing file raises no message.
    desktop.answers = {manual, folder.file("gone.pdf"), std::nullopt};
    kelsr::openpdffile();
    kelsr::openpdffile();
    kelsr::openpdffile();
    ASSERT_EQ(desktop.choosers.size(), 3u);
    const auto& r = desktop.choosers[0];
    EXPECT_EQ(r.title, "Select a pdf file");
    EXPECT_EQ(r.startFolder, folder.path());
    EXPECT_EQ(r.typeName, "PDFfile");
    EXPECT_EQ(r.extension, "pdf");
    EXPECT_EQ(desktop.opened, std::vector<std::string>{manual});
    EXPECT_TRUE(desktop.messages.empty());
}

} // namespace
