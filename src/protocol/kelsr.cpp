/*
 * Converts between "hh:mm:ss:ff" timecode text and frame counts at 25 or 30 frames a second, packs
 * timecode into BCD bytes and appends a checksum, flips and tests bits in byte arrays, formats
 * bytes as hex and lets the user pick files through platform::desktop. Text is read at fixed
 * positions, so malformed text gives zero fields rather than errors.
 */
#include "protocol/kelsr.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/desktop.h"

namespace kelsr {
namespace {

struct Standard {
    int32_t second, minute, hour, day;
};

// Standard 0 counts 25 frames a second and standard 1 counts 30. Any other standard gives nothing,
// and callers then return "00:00:00:00" or 0.
std::optional<Standard> standardOf(int32_t standard) {
    switch (standard) {
    case 0:
        return Standard{25, 1500, 90000, 2160000};
    case 1:
        return Standard{30, 1800, 108000, 2592000};
    default:
        return std::nullopt;
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal number that text begins with; digits past the ninth are ignored so the value
// always fits.
int32_t leadingNumber(std::string_view text) {
    int32_t v = 0;
    for (std::size_t i = 0; i < text.size() && i < 9 && isDigit(text[i]); ++i)
        v = v * 10 + (text[i] - '0');
    return v;
}

// Characters pos and pos + 1, or what of them lies inside the text.
std::string_view field(std::string_view text, std::size_t pos) {
    // Fields sit at offsets 0, 3 and 6. A text too short for one gives an empty field, which
    // leadingNumber reads as 0.
    if (pos >= text.size()) return {};
    return text.substr(pos, 2);
}

std::string_view lastTwo(std::string_view text) {
    return text.size() <= 2 ? text : text.substr(text.size() - 2);
}

} // namespace

std::string i2s(int32_t n) {
    std::string s = std::to_string(n);
    // 5 gives "05", while -5 and 123 are left as they are.
    if (s.size() == 1) s.insert(s.begin(), '0');
    return s;
}

std::string frms2str(double frames, int32_t standard) {
    const auto st = standardOf(standard);
    if (!st || !std::isfinite(frames)) return "00:00:00:00";
    // Wrapping in floating point first keeps any count, however large, inside the day; the
    // fraction is then truncated.
    double inday = std::fmod(frames, static_cast<double>(st->day));
    if (inday < 0) inday += st->day;
    int32_t w = static_cast<int32_t>(inday);
    // A tiny negative remainder plus a whole day can round up to exactly a day, which is frame 0.
    if (w >= st->day) w = 0;
    // Standard 0 and 90061 frames give 1 hour with 61 left over, then 0 minutes, 2 seconds and 11
    // frames: "01:00:02:11".
    const int32_t hours = w / st->hour;
    int32_t r = w % st->hour;
    const int32_t minutes = r / st->minute;
    r %= st->minute;
    const int32_t seconds = r / st->second;
    const int32_t frms = r % st->second;
    return i2s(hours) + ":" + i2s(minutes) + ":" + i2s(seconds) + ":" + i2s(frms);
}

std::array<int32_t, 4> timecodeFields(const std::string& text) {
    // The frame field is the text's last two characters rather than offset 9, so a longer frame
    // part still yields its final digits.
    return {leadingNumber(field(text, 0)), leadingNumber(field(text, 3)),
            leadingNumber(field(text, 6)), leadingNumber(lastTwo(text))};
}

int32_t str2frms(const std::string& text, int32_t standard) {
    const auto st = standardOf(standard);
    if (!st) return 0;
    const auto [h, m, s, f] = timecodeFields(text);
    // Fields are at most two digits, so the sum stays far below the 32-bit limit.
    return h * st->hour + m * st->minute + s * st->second + f;
}

std::string inctcstr(const std::string& text, int32_t standard) {
    // Going through frms2str wraps around the day. In standard 0, 23:59:59:24 plus one gives
    // 00:00:00:00, and dectcstr takes 00:00:00:00 back to 23:59:59:24.
    return frms2str(static_cast<double>(str2frms(text, standard)) + 1, standard);
}

std::string dectcstr(const std::string& text, int32_t standard) {
    return frms2str(static_cast<double>(str2frms(text, standard)) - 1, standard);
}

std::string bcdchr(const std::string& text) {
    const int32_t v = leadingNumber(text);
    // Values of 100 and more do not fit two BCD digits; the byte keeps the low eight bits.
    return std::string(1, static_cast<char>(static_cast<uint8_t>((v / 10) * 16 + v % 10)));
}

std::string appendtcstr(const std::string& s, const std::string& text) {
    std::string out = s;
    out += bcdchr(std::string(lastTwo(text)));
    out += bcdchr(std::string(field(text, 6)));
    out += bcdchr(std::string(field(text, 3)));
    out += bcdchr(std::string(field(text, 0)));
    return out;
}

std::string bcd2text(uint8_t b) {
    return {static_cast<char>('0' + (b >> 4)), static_cast<char>('0' + (b & 15))};
}

std::string appendsum(const std::string& s) {
    uint8_t sum = 0;
    if (!s.empty()) {
        // The low four bits of the first byte plus two is how many bytes, the first included, are
        // summed. A first byte of 0x13 sums five bytes, and the sum wraps at 256.
        const std::size_t n = static_cast<uint8_t>(s[0]) % 16 + 2;
        // A text shorter than its count announces is summed over what it holds.
        for (std::size_t i = 0; i < n && i < s.size(); ++i)
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(s[i]));
    }
    return s + static_cast<char>(sum);
}

uint8_t getbit(int32_t n) {
    return n >= 0 && n <= 7 ? static_cast<uint8_t>(1u << n) : 0;
}

bool isbitset(std::span<const uint8_t> bits, int32_t n) {
    // Bit n lives in byte n / 8 at bit n % 8, so n = 10 is bit 2 of byte 1. An index outside the
    // bytes reads as unset.
    if (n < 0 || static_cast<std::size_t>(n / 8) >= bits.size()) return false;
    return (bits[n / 8] & getbit(n % 8)) != 0;
}

bool xorbit(std::span<uint8_t> bits, int32_t n) {
    if (n < 0 || static_cast<std::size_t>(n / 8) >= bits.size()) return false;
    bits[n / 8] ^= getbit(n % 8);
    // Returns the bit's state after the flip; an index outside the bytes changes nothing and gives
    // false.
    return isbitset(bits, n);
}

std::string cmd2caption(int32_t code) {
    switch (code) {
    case 1:
        return "[]";
    case 2:
        return "||";
    case 3:
        return ">";
    case 4:
        return "<";
    case 5:
        return ">>";
    case 6:
        return "<<";
    case 11:
        return "Goto";
    case 18:
        return "On";
    case 19:
        return "Off";
    default:
        return {};
    }
}

bool sametext(const std::string& a, const std::string& b) {
    // Equal bytes match at once. Otherwise both texts are read as UTF-8 into QString and compared
    // ignoring case.
    if (a == b) return true;
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

namespace {
constexpr char hexdigits[] = "0123456789ABCDEF";
}

std::string byte2hex(uint8_t b) {
    return {hexdigits[b >> 4], hexdigits[b & 15]};
}

std::string mb2hex(const platform::MemoryBlock& block, int32_t n) {
    if (n <= 0) return {};
    const std::size_t count = std::min(static_cast<std::size_t>(n), block.size());
    // Every received message is logged through here: one allocation, no temporaries.
    std::string out(count * 3, ' ');
    for (std::size_t i = 0; i < count; ++i) {
        out[3 * i] = hexdigits[block[i] >> 4];
        out[3 * i + 1] = hexdigits[block[i] & 15];
    }
    return out;
}

std::optional<std::string> openbinfile() {
    return platform::desktop().chooseOpenFile(
        {"Select a Bin file", platform::documentsFolder(), "binary", "bin"});
}

void openpdffile() {
    const auto chosen = platform::desktop().chooseOpenFile(
        {"Select a pdf file", platform::programFolder(), "PDFfile", "pdf"});
    if (!chosen) return;
    std::error_code ec;
    // A file that does not exist, or whose existence cannot be checked, is not opened.
    if (!std::filesystem::exists(std::filesystem::path(*chosen), ec)) return;
    platform::desktop().openWithDefaultApplication(*chosen);
}

} // namespace kelsr
