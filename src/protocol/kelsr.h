#pragma once
// Stateless helpers: timecode text and frame arithmetic, BCD, the 9-pin checksum, bit
// arrays, transport-key captions, hex text and the two file choosers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/memoryblock.h"

namespace kelsr {

// Timecode text "hh:mm:ss:ff"; standard 0 is 25 frames a second, 1 is 30, no drop frame.
std::string frms2str(double frames, int32_t standard);
std::string i2s(int32_t n);
int32_t str2frms(const std::string& text, int32_t standard);
std::string inctcstr(const std::string& text, int32_t standard);
std::string dectcstr(const std::string& text, int32_t standard);

// The four fields of a timecode text read by position, not by separators: hours from
// characters 0-1, minutes 3-4, seconds 6-7, frames from the last two characters. Each is
// the decimal number its characters begin with, 0 when they begin with none.
std::array<int32_t, 4> timecodeFields(const std::string& text);

// 9-pin byte strings are std::string, one char per byte.
std::string bcdchr(const std::string& text);
std::string appendtcstr(const std::string& s, const std::string& text);
std::string bcd2text(uint8_t b);
std::string appendsum(const std::string& s);

// Bit arrays, least significant bit first. A bit number outside the array reads as clear
// and is never written.
uint8_t getbit(int32_t n);
bool isbitset(std::span<const uint8_t> bits, int32_t n);
bool xorbit(std::span<uint8_t> bits, int32_t n);

std::string cmd2caption(int32_t code);

// Text equality as the program compares texts everywhere (settings keys, colour names, key
// captions): letter case ignored.
bool sametext(const std::string& a, const std::string& b);

std::string byte2hex(uint8_t b);
// "F0 7E 7F " for the first n bytes (never more than the block holds).
std::string mb2hex(const platform::MemoryBlock& block, int32_t n);

// The chosen firmware file's absolute path, or nothing when cancelled.
std::optional<std::string> openbinfile();
// Lets the user pick a manual and hands it to the system's viewer.
void openpdffile();

} // namespace kelsr
