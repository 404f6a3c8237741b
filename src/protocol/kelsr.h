#pragma once
// Stateless helpers: timecode text and frame arithmetic, BCD, the 9-pin checksum, bit
// arrays, transport-key captions, hex text and the two file choosers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/memoryblock.h"

namespace kelsr {

std::string frms2str(double frames, int32_t standard);
std::string i2s(int32_t n);
int32_t str2frms(const std::string& text, int32_t standard);
std::string inctcstr(const std::string& text, int32_t standard);
std::string dectcstr(const std::string& text, int32_t standard);

// 9-pin byte strings are std::string, one char per byte.
std::string bcdchr(const std::string& text);
std::string appendtcstr(const std::string& s, const std::string& text);
std::string bcd2text(uint8_t b);
std::string appendsum(const std::string& s);

uint8_t getbit(int32_t n);
bool isbitset(std::span<const uint8_t> bits, int32_t n);
bool xorbit(std::span<uint8_t> bits, int32_t n);

std::string cmd2caption(int32_t code);

std::string byte2hex(uint8_t b);
std::string mb2hex(const platform::MemoryBlock& block, int32_t n);

// The chosen firmware file's absolute path, or nothing when cancelled.
std::optional<std::string> openbinfile();
void openpdffile();

} // namespace kelsr
