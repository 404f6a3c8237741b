#pragma once
// A fuzz input read as records: an operation byte, and for an operation that carries bytes, a
// length byte and that many bytes (fewer where the input ends).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

struct FuzzRecords {
    const uint8_t* data;
    std::size_t size, pos;
    bool more() const { return pos < size; }
    uint8_t op() { return data[pos++]; }
    // The bytes the operation carries; none when the input ends before its length byte.
    std::optional<std::span<const uint8_t>> bytes() {
        if (pos >= size) return std::nullopt;
        const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 1);
        const std::span<const uint8_t> out(data + pos + 1, len);
        pos += 1 + len;
        return out;
    }
};
