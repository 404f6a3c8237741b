#pragma once
// A byte buffer that knows its size: the unit every MIDI message travels in.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

class MemoryBlock {
public:
    MemoryBlock() = default;
    // A new block of n bytes holds n zero bytes; the message builders rely on it.
    explicit MemoryBlock(std::size_t n) : bytes_(n, 0) {}
    MemoryBlock(std::initializer_list<uint8_t> init) : bytes_(init) {}
    explicit MemoryBlock(std::span<const uint8_t> data) : bytes_(data.begin(), data.end()) {}
    explicit MemoryBlock(std::string_view data)
        : bytes_(reinterpret_cast<const uint8_t*>(data.data()),
                 reinterpret_cast<const uint8_t*>(data.data()) + data.size()) {}

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

    // Unchecked like any array index; callers keep to size().
    uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    uint8_t operator[](std::size_t i) const { return bytes_[i]; }

    // Bounds-checked reads for data that came from outside: 0 past the end.
    uint8_t byteAt(std::size_t i) const { return i < bytes_.size() ? bytes_[i] : 0; }

    // Cuts or grows the block to n bytes; grown bytes are zero.
    void resize(std::size_t n) { bytes_.resize(n, 0); }

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    std::span<const uint8_t> bytes() const { return bytes_; }
    std::span<uint8_t> bytes() { return bytes_; }

    bool operator==(const MemoryBlock&) const = default;

private:
    std::vector<uint8_t> bytes_;
};

// The program's name for a block that carries MIDI.
using MidiMessageBlock = MemoryBlock;

} // namespace platform
