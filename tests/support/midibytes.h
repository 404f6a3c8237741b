#pragma once
// MIDI bytes for kit tests: a system-exclusive message of a given length, and the two forms
// the kit's classes take bytes in (a byte vector, a string for the device classes' sends).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using KitBytes = std::vector<uint8_t>;

// F0, total - 2 data bytes of a changing pattern, F7.
inline KitBytes sysexOf(std::size_t total) {
    KitBytes b(total, 0);
    b.front() = 0xF0;
    for (std::size_t i = 1; i + 1 < total; ++i)
        b[i] = uint8_t((i * 7) & 0x7F);
    b.back() = 0xF7;
    return b;
}

inline std::string textOf(const KitBytes& b) {
    return std::string(b.begin(), b.end());
}

inline KitBytes bytesOf(const std::string& s) {
    return KitBytes(s.begin(), s.end());
}

} // namespace testsupport
